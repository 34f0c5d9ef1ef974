// Distinct rows of point coordinates, as NumPy's unique(..., axis=0) finds
// them: rows ordered lexicographically by value, each group of equal rows
// standing for its first occurrence.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "native/host.hpp"
#include "native/memory.hpp"
#include "native/strided.hpp"

namespace quorvex::native::mesh {

// Keys of the values themselves: 0.0 and -0.0 are equal, NaN has no key.
template <class T>
struct ValueKeys {
    Strided<const T> values;

    bool operator()(std::size_t j, std::size_t c, std::uint64_t& key) const {
        const T v = values(j, c);
        if (std::isnan(v)) return false;
        const double x = v == 0 ? 0.0 : static_cast<double>(v);
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        key = bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
        return true;
    }
};

// Keys of int(value * scale), the integers that npx's unique with a
// tolerance compares; values whose product has no such integer (NaN, out of
// the range of int64) have none.
struct ScaledKeys {
    Strided<const double> values;
    double scale;

    bool operator()(std::size_t j, std::size_t c, std::uint64_t& key) const {
        const double y = values(j, c) * scale;
        if (!(y >= -9223372036854775808.0 && y < 9223372036854775808.0)) return false;
        key = static_cast<std::uint64_t>(static_cast<std::int64_t>(y)) ^ (std::uint64_t{1} << 63);
        return true;
    }
};

// A row's position, for the sort below.
using Row = std::uint32_t;

// Rows of keys in the order of NumPy's unique: ascending lexicographic
// order, equal rows by position, as a stable sort gives.  `key` holds n rows
// of `columns` keys, n no more than Row holds; the result, their positions
// in that order, or nothing where they stand in it already.
Buffer<Row> sorted_rows(const std::uint64_t* key, std::size_t n, std::size_t columns, Host& host);

// The distinct rows of n rows of `columns` values: `first[u]` is the first
// row of the u-th distinct row in key order, `inverse[i]` the distinct row
// of row i.  False, with nothing written, when a value has no key or there
// are more rows than the sort takes.  Each value is read once, into keys of
// the kernel's own.
template <class Keys>
bool unique_rows(const Keys& keys, std::size_t n, std::size_t columns, std::vector<std::int64_t>& first,
                 std::int64_t* inverse, Host& host) {
    if (n > std::numeric_limits<Row>::max()) return false;
    const Buffer<std::uint64_t> key = uninitialized<std::uint64_t>(n * columns);  // each written before it is read
    for (std::size_t j = 0, i = 0; j < n; ++j) {
        for (std::size_t c = 0; c < columns; ++c, ++i)
            if (!keys(j, c, key[i])) return false;
        if ((j & 0xfffff) == 0xfffff) host.checkpoint();
    }
    const Buffer<Row> sorted = sorted_rows(key.get(), n, columns, host);

    first.clear();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = sorted ? sorted[k] : k;
        const std::uint64_t* row = &key[i * columns];
        if (first.empty() || !std::equal(row, row + columns, &key[static_cast<std::size_t>(first.back()) * columns]))
            first.push_back(static_cast<std::int64_t>(i));
        inverse[i] = static_cast<std::int64_t>(first.size() - 1);
    }
    return true;
}

}  // namespace quorvex::native::mesh
