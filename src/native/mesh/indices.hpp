// Point indices used the way NumPy uses an index array: a negative index
// counts from the end; any other index outside the entries is an error, which
// the callers leave to NumPy.  Kernels that write into arrays of their own
// stop at such an index and report it; a kernel that writes into the caller's
// array runs only after all_entries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "native/host.hpp"
#include "native/strided.hpp"

namespace quorvex::native::mesh {

// The entry that `index` names among n, or n when there is none.
template <class T>
std::size_t entry(T index, std::size_t n) {
    // Most indices are in [0, n): one unsigned comparison sees them.
    const auto u = static_cast<std::uint64_t>(index);
    if (u < n) return static_cast<std::size_t>(u);
    if constexpr (std::is_signed_v<T>) {
        const std::int64_t from_end = static_cast<std::int64_t>(index) + static_cast<std::int64_t>(n);
        if (index < 0 && from_end >= 0) return static_cast<std::size_t>(from_end);
    }
    return n;
}

// Whether every one of `count` indices names one of n entries.
template <class T>
bool all_entries(const T* indices, std::size_t count, std::size_t n, Host& host) {
    bool outside = false;  // of [0, n)
    for (std::size_t start = 0; start < count; start += std::size_t{1} << 22) {
        const std::size_t end = std::min(count, start + (std::size_t{1} << 22));
        for (std::size_t i = start; i < end; ++i) outside |= static_cast<std::uint64_t>(indices[i]) >= n;
        host.checkpoint();
    }
    if (!outside) return true;
    // Negative indices, or indices out of range: the smallest and the largest tell.
    const auto [low, high] = std::minmax_element(indices, indices + count);
    return entry(*low, n) < n && entry(*high, n) < n;
}

// out[i] = table[indices[i]], converted to Out as NumPy's assignment casts.
// False at the first index out of range, with `out` written up to there.
template <class T, class Value, class Out>
bool take(const T* indices, std::size_t count, const Value* table, std::size_t n, Out* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = entry(indices[i], n);
        if (k == n) return false;
        out[i] = static_cast<Out>(table[k]);
    }
    return true;
}

// indices[i] = table[indices[i]], converted to T as NumPy's assignment
// casts, over indices that all_entries has passed.  Once begun the pass
// ends, with no checkpoint: an index that has changed since and names no
// entry stays as it is.
template <class T, class Value>
void renumber(T* indices, std::size_t count, const Value* table, std::size_t n) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = entry(indices[i], n);
        if (k < n) indices[i] = static_cast<T>(table[k]);
    }
}

// Calls fn with the width of a row as a constant where rows of cells are
// that short, so that the loops over a row unroll; with 0 for other widths.
template <class Fn>
decltype(auto) at_fixed_width(std::size_t width, Fn&& fn) {
    switch (width) {
        case 1: return fn(std::integral_constant<std::size_t, 1>{});
        case 2: return fn(std::integral_constant<std::size_t, 2>{});
        case 3: return fn(std::integral_constant<std::size_t, 3>{});
        case 4: return fn(std::integral_constant<std::size_t, 4>{});
        case 8: return fn(std::integral_constant<std::size_t, 8>{});
        default: return fn(std::integral_constant<std::size_t, 0>{});
    }
}

// out[j] = whether any index of row j has its flag set.  False at the first
// index out of range.
template <class T>
bool any_flagged(Strided<const T> rows, std::size_t count, std::size_t width, const std::uint8_t* flags,
                 std::size_t n, std::uint8_t* out) {
    return at_fixed_width(width, [&](auto fixed) {
        constexpr std::size_t W = decltype(fixed)::value;
        const std::size_t w = W ? W : width;
        for (std::size_t j = 0; j < count; ++j) {
            std::uint8_t any = 0;
            for (std::size_t c = 0; c < w; ++c) {
                const std::size_t k = entry(rows(j, c), n);
                if (k == n) return false;
                any |= flags[k];
            }
            out[j] = any != 0;
        }
        return true;
    });
}

// out[i] = i - the number of flags set among the first i + 1: the number of
// entry i once the flagged ones are gone, as arange(n) - cumsum(flags).
template <class Out>
void numbers_after_removal(const std::uint8_t* flags, std::size_t n, Out* out) {
    std::int64_t removed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        removed += flags[i] != 0;
        out[i] = static_cast<Out>(static_cast<std::int64_t>(i) - removed);
    }
}

// flags[indices[i]] = 0.  False at the first index out of range.
template <class T>
bool clear_flags(const T* indices, std::size_t count, std::uint8_t* flags, std::size_t n) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = entry(indices[i], n);
        if (k == n) return false;
        flags[k] = 0;
    }
    return true;
}

// The rows (of `width` values) whose flag is set, or with `drop` those whose
// flag is not, in order, into rows one after the other, each value written
// as `put(value, out)` writes it; false at the first value it refuses.
template <class T, class Put>
bool select_rows_as(Strided<const T> values, std::size_t count, std::size_t width, const std::uint8_t* flags,
                    bool drop, T* out, Put&& put) {
    return at_fixed_width(width, [&](auto fixed) {
        constexpr std::size_t W = decltype(fixed)::value;
        const std::size_t w = W ? W : width;
        for (std::size_t j = 0; j < count; ++j) {
            if ((flags[j] != 0) == drop) continue;
            for (std::size_t c = 0; c < w; ++c)
                if (!put(values(j, c), out[c])) return false;
            out += w;
        }
        return true;
    });
}

// The rows that select_rows_as takes, as they are.
template <class T>
void select_rows(Strided<const T> values, std::size_t count, std::size_t width, const std::uint8_t* flags, bool drop,
                 T* out) {
    select_rows_as(values, count, width, flags, drop, out, [](T v, T& to) {
        to = v;
        return true;
    });
}

// The same, each value v written as table[v], converted to T as NumPy's
// assignment casts: rows of cells kept and renumbered at once.  False at the
// first value that names no entry.
template <class T, class Value>
bool select_renumbered(Strided<const T> values, std::size_t count, std::size_t width, const std::uint8_t* flags,
                       bool drop, const Value* table, std::size_t n, T* out) {
    return select_rows_as(values, count, width, flags, drop, out, [&](T v, T& to) {
        const std::size_t k = entry(v, n);
        if (k == n) return false;
        to = static_cast<T>(table[k]);
        return true;
    });
}

// Row k of `out` is row rows[k] of `values` (rows of `columns`); the rows
// are the kernel's own, each one of those of `values`.
template <class T>
void gather_rows(Strided<const T> values, std::size_t columns, const std::int64_t* rows, std::size_t count, T* out) {
    for (std::size_t k = 0; k < count; ++k, out += columns) {
        const auto j = static_cast<std::size_t>(rows[k]);
        for (std::size_t c = 0; c < columns; ++c) out[c] = values(j, c);
    }
}

// The n rows of `values` (rows of `columns`) followed, in row n + e of
// `out`, by the mean of the rows at the two ends of edge e, computed in T as
// NumPy's (a + b) / 2 does.  False at the first end out of range.
template <class T>
bool with_edge_means(Strided<const T> values, std::size_t n, std::size_t columns, const std::int64_t* edges,
                     std::size_t count, T* out, Host& host) {
    T* row = out;
    for (std::size_t j = 0; j < n; ++j, row += columns)
        for (std::size_t c = 0; c < columns; ++c) row[c] = values(j, c);
    for (std::size_t e = 0; e < count; ++e, row += columns) {
        const std::size_t ka = entry(edges[2 * e], n), kb = entry(edges[2 * e + 1], n);
        if (ka == n || kb == n) return false;
        for (std::size_t c = 0; c < columns; ++c) row[c] = (values(ka, c) + values(kb, c)) / T(2);
        if ((e & 0xffff) == 0xffff) host.checkpoint();
    }
    return true;
}

}  // namespace quorvex::native::mesh
