// Point indices used the way NumPy uses an index array: a negative index
// counts from the end; any other index outside the entries is an error, which
// the callers leave to NumPy.  So every kernel here checks all indices before
// it writes anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "native/host.hpp"

namespace quorvex::native::mesh {

// The entry that `index` names among n, or n when there is none.
template <class T>
std::size_t entry(T index, std::size_t n) {
    if constexpr (std::is_signed_v<T>) {
        std::int64_t i = index;
        if (i < 0) i += static_cast<std::int64_t>(n);
        return i < 0 || static_cast<std::uint64_t>(i) >= n ? n : static_cast<std::size_t>(i);
    } else {
        return static_cast<std::uint64_t>(index) >= n ? n : static_cast<std::size_t>(index);
    }
}

// Whether every one of `count` indices names one of n entries.
template <class T>
bool all_entries(const T* indices, std::size_t count, std::size_t n, Host& host) {
    for (std::size_t i = 0; i < count; ++i) {
        if (entry(indices[i], n) == n) return false;
        if ((i & 0x3fffff) == 0x3fffff) host.checkpoint();
    }
    return true;
}

// out[i] = table[indices[i]], converted to Out as NumPy's assignment casts;
// `out` may be `indices` itself.  After all_entries.
template <class T, class Out>
void take(const T* indices, std::size_t count, const std::int64_t* table, std::size_t n, Out* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<Out>(table[entry(indices[i], n)]);
}

// out[j] = whether any index of row j has its flag set.  After all_entries.
template <class T>
void any_flagged(const T* rows, std::size_t count, std::size_t width, const std::uint8_t* flags, std::size_t n,
                 std::uint8_t* out) {
    for (std::size_t j = 0; j < count; ++j) {
        std::uint8_t any = 0;
        for (std::size_t c = 0; c < width; ++c) any |= flags[entry(rows[j * width + c], n)] != 0;
        out[j] = any;
    }
}

// flags[indices[i]] = 0.  After all_entries.
template <class T>
void clear_flags(const T* indices, std::size_t count, std::uint8_t* flags, std::size_t n) {
    for (std::size_t i = 0; i < count; ++i) flags[entry(indices[i], n)] = 0;
}

// Row n + e of `out` is the mean of the rows of `values` (n rows of
// `columns`) at the two ends of edge e, computed in T as NumPy's
// (a + b) / 2 does.  After all_entries on the edges.
template <class T>
void edge_means(const T* values, std::size_t n, std::size_t columns, const std::int64_t* edges, std::size_t count,
                T* out, Host& host) {
    T* row = out + n * columns;
    for (std::size_t e = 0; e < count; ++e, row += columns) {
        const T* a = values + entry(edges[2 * e], n) * columns;
        const T* b = values + entry(edges[2 * e + 1], n) * columns;
        for (std::size_t c = 0; c < columns; ++c) row[c] = (a[c] + b[c]) / T(2);
        if ((e & 0xfffff) == 0xfffff) host.checkpoint();
    }
}

}  // namespace quorvex::native::mesh
