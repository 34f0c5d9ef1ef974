// Distinct rows of point coordinates, as NumPy's unique(..., axis=0) finds
// them: rows ordered lexicographically by value, each group of equal rows
// standing for its first occurrence.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "native/host.hpp"
#include "native/mesh/radix.hpp"

namespace quorvex::native::mesh {

// Keys of the values themselves: 0.0 and -0.0 are equal, NaN has no key.
template <class T>
struct ValueKeys {
    const T* values;

    bool valid(std::size_t i) const { return !std::isnan(values[i]); }
    std::uint64_t operator()(std::size_t i) const {
        const double x = values[i] == 0 ? 0.0 : static_cast<double>(values[i]);
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
    }
};

// Keys of int(value * scale), the integers that npx's unique with a
// tolerance compares; values whose product has no such integer (NaN, out of
// the range of int64) have none.
struct ScaledKeys {
    const double* values;
    double scale;

    bool valid(std::size_t i) const {
        const double y = values[i] * scale;
        return y >= -9223372036854775808.0 && y < 9223372036854775808.0;
    }
    std::uint64_t operator()(std::size_t i) const {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(values[i] * scale)) ^ (std::uint64_t{1} << 63);
    }
};

// The distinct rows of n rows of `columns` keys: `first[u]` is the first row
// of the u-th distinct row in key order, `inverse[i]` the distinct row of row
// i.  False, with nothing written, when a value has no key.
template <class Keys>
bool unique_rows(const Keys& keys, std::size_t n, std::size_t columns, std::vector<std::int64_t>& first,
                 std::int64_t* inverse, Host& host) {
    for (std::size_t i = 0; i < n * columns; ++i) {
        if (!keys.valid(i)) return false;
        if ((i & 0x3fffff) == 0x3fffff) host.checkpoint();
    }
    // By the first column, stably; then each run of equal first keys by the
    // other columns, ties by position, which is what a stable sort gives.
    std::vector<Keyed> items(n);
    for (std::size_t i = 0; i < n; ++i) items[i] = {keys(i * columns), i};
    {
        std::vector<Keyed> scratch;
        radix_sort(items, scratch, host);
    }
    const auto less = [&](const Keyed& a, const Keyed& b) {
        for (std::size_t c = 1; c < columns; ++c) {
            const std::uint64_t x = keys(a.index * columns + c), y = keys(b.index * columns + c);
            if (x != y) return x < y;
        }
        return a.index < b.index;
    };
    for (std::size_t begin = 0, end; begin < n; begin = end) {
        end = begin + 1;
        while (end < n && items[end].key == items[begin].key) ++end;
        if (end - begin > 1 && columns > 1) std::sort(items.begin() + begin, items.begin() + end, less);
    }

    const auto same = [&](std::size_t a, std::size_t b) {
        for (std::size_t c = 0; c < columns; ++c)
            if (keys(a * columns + c) != keys(b * columns + c)) return false;
        return true;
    };
    first.clear();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = items[k].index;
        if (k == 0 || !same(first.back(), i)) first.push_back(static_cast<std::int64_t>(i));
        inverse[i] = static_cast<std::int64_t>(first.size() - 1);
    }
    return true;
}

}  // namespace quorvex::native::mesh
