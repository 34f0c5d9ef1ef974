// Rows of node numbers picked from cells (facets, edges), grouped by the set
// of their nodes.
//
// The groups come in the order in which NumPy's unique returns the rows,
// each sorted ascending, when npx's unique_rows views every row as one raw
// byte string: the order of memcmp over the rows' bytes in the element type
// of the table.  For little-endian integers that is not their numeric order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/host.hpp"
#include "native/mesh/radix.hpp"
#include "native/mesh/tables.hpp"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte order keys assume little-endian integers");

namespace quorvex::native::mesh {

// A key whose unsigned order is memcmp's order of `value` stored as a
// `bytes`-byte two's complement integer.
inline std::uint64_t byte_order_key(std::int64_t value, int bytes) {
    auto u = static_cast<std::uint64_t>(value);
    if (bytes < 8) u &= (std::uint64_t{1} << (8 * bytes)) - 1;
    return __builtin_bswap64(u);
}

// The rows that `picks` takes from the cells of a block: the values of a
// cell at the positions of one pick, in pick order.  The row of pick p of
// cell j has the id (j << pick_bits) + p, counted from a first id.
inline constexpr int pick_bits = 4;

template <class T>
struct PickedRows {
    const T* data;
    std::size_t cells;
    std::size_t width;  // columns of data; more than any position
    Picks picks;

    std::size_t size() const { return cells * static_cast<std::size_t>(picks.count); }
    std::size_t id_space() const { return cells << pick_bits; }

    void get(int p, std::size_t j, std::int64_t* out) const {
        const T* row = data + j * width;
        const int* position = picks.positions + p * picks.nodes;
        for (int c = 0; c < picks.nodes; ++c) out[c] = static_cast<std::int64_t>(row[position[c]]);
    }

    // Calls fn(id, values) for every row, cell by cell.
    template <class Fn>
    void for_each(std::size_t first_id, Host& host, Fn&& fn) const {
        std::int64_t values[max_pick_nodes];
        for (std::size_t j = 0; j < cells; ++j) {
            for (int p = 0; p < picks.count; ++p) {
                get(p, j, values);
                fn(first_id + (j << pick_bits) + static_cast<std::size_t>(p), values);
            }
            if ((j & 0xfffff) == 0xfffff) host.checkpoint();
        }
    }
};

// Widens [min, max] to the values of every row.
template <class T>
void widen_range(const PickedRows<T>& rows, std::int64_t& min, std::int64_t& max, Host& host) {
    rows.for_each(0, host, [&](std::size_t, const std::int64_t* values) {
        for (int c = 0; c < rows.picks.nodes; ++c) {
            min = std::min(min, values[c]);
            max = std::max(max, values[c]);
        }
    });
}

inline void sort_row(std::int64_t* values, int n) {
    for (int i = 1; i < n; ++i)
        for (int k = i; k > 0 && values[k] < values[k - 1]; --k) std::swap(values[k], values[k - 1]);
}

// Groups of equal rows.  Rows are bucketed by their smallest value, so the
// values must lie in a range not much wider than the number of rows, and
// ids must fit 32 bits (`fits`).  Every row is passed to `count`, then to
// `place`; then the groups can be visited.
class RowGroups {
public:
    static bool fits(std::size_t rows, std::size_t id_space, std::int64_t min, std::int64_t max) {
        if (id_space > (std::uint64_t{1} << 32) || rows > id_space) return false;
        if (min > max) return rows == 0;
        const std::uint64_t range = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
        return range < (std::uint64_t{1} << 32) - 2 && range <= 4 * std::uint64_t{rows} + 1024;
    }

    // `bytes`: the size of the integers whose byte order the groups follow.
    RowGroups(std::size_t rows, int nodes, std::int64_t min, std::int64_t max, int bytes)
        : rows_(rows), nodes_(nodes), min_(min), bytes_(bytes),
          bucket_(rows ? static_cast<std::size_t>(max - min) + 1 : 0, 0) {}

    template <class T>
    void count(const PickedRows<T>& rows, Host& host) {
        rows.for_each(0, host, [&](std::size_t, const std::int64_t* values) {
            ++bucket_[offset(*std::min_element(values, values + nodes_))];
        });
    }

    template <class T>
    void place(const PickedRows<T>& rows, std::size_t first_id, Host& host) {
        if (!placing_) start_placing();
        const std::size_t rest = static_cast<std::size_t>(nodes_) - 1;
        rows.for_each(first_id, host, [&](std::size_t id, std::int64_t* values) {
            sort_row(values, nodes_);
            const std::uint32_t slot = bucket_[offset(values[0])]++;
            ids_[slot] = static_cast<std::uint32_t>(id);
            for (std::size_t c = 0; c < rest; ++c)
                rest_[slot * rest + c] = static_cast<std::uint32_t>(offset(values[c + 1]));
        });
    }

    // Calls fn(values, ids, n) for each group of n equal rows, with the sorted
    // values of the row and the ids of its copies (in no particular order),
    // in the order of the byte strings of the sorted rows.
    template <class Fn>
    void for_each_group(Host& host, Fn&& fn) const;

private:
    std::size_t offset(std::int64_t value) const {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(min_));
    }
    std::uint64_t key(std::uint32_t offset) const { return byte_order_key(min_ + std::int64_t{offset}, bytes_); }
    void start_placing() {
        std::uint32_t start = 0;
        for (std::uint32_t& b : bucket_) {
            const std::uint32_t n = b;
            b = start;
            start += n;
        }
        ids_.resize(rows_);
        rest_.resize(rows_ * (static_cast<std::size_t>(nodes_) - 1));
        placing_ = true;
    }

    std::size_t rows_;
    int nodes_;
    std::int64_t min_;
    int bytes_;
    // Per smallest value: its count while counting, the next free slot while
    // placing, the end of its slots afterwards.
    std::vector<std::uint32_t> bucket_;
    std::vector<std::uint32_t> ids_;   // per slot
    std::vector<std::uint32_t> rest_;  // per slot: the other values, as offsets from min_
    bool placing_ = false;
};

template <class Fn>
void RowGroups::for_each_group(Host& host, Fn&& fn) const {
    if (rows_ == 0) return;
    const std::size_t rest = static_cast<std::size_t>(nodes_) - 1;
    std::vector<Keyed> order;
    for (std::size_t v = 0; v < bucket_.size(); ++v) {
        const std::uint32_t begin = v ? bucket_[v - 1] : 0;
        if (bucket_[v] > begin) order.push_back({key(static_cast<std::uint32_t>(v)), v});
    }
    {
        std::vector<Keyed> scratch;
        radix_sort(order, scratch, host);
    }

    const auto less = [&](std::uint32_t a, std::uint32_t b) {
        for (std::size_t c = 0; c < rest; ++c) {
            const std::uint32_t x = rest_[a * rest + c], y = rest_[b * rest + c];
            if (x != y) return key(x) < key(y);
        }
        return false;
    };
    const auto same = [&](std::uint32_t a, std::uint32_t b) {
        return std::equal(&rest_[a * rest], &rest_[a * rest] + rest, &rest_[b * rest]);
    };
    std::vector<std::uint32_t> slots, members;
    std::int64_t values[max_pick_nodes];
    std::size_t visited = 0;
    for (const Keyed& bucket : order) {
        const std::size_t v = bucket.index;
        const std::uint32_t begin = v ? bucket_[v - 1] : 0, end = bucket_[v];
        values[0] = min_ + static_cast<std::int64_t>(v);
        slots.clear();
        for (std::uint32_t s = begin; s < end; ++s) slots.push_back(s);
        std::sort(slots.begin(), slots.end(), less);
        for (std::size_t i = 0; i < slots.size();) {
            std::size_t k = i + 1;
            while (k < slots.size() && same(slots[i], slots[k])) ++k;
            members.clear();
            for (std::size_t m = i; m < k; ++m) members.push_back(ids_[slots[m]]);
            for (std::size_t c = 0; c < rest; ++c) values[c + 1] = min_ + std::int64_t{rest_[slots[i] * rest + c]};
            fn(static_cast<const std::int64_t*>(values), static_cast<const std::uint32_t*>(members.data()), members.size());
            i = k;
        }
        visited += end - begin;
        if (visited > (1u << 20)) {
            host.checkpoint();
            visited = 0;
        }
    }
}

}  // namespace quorvex::native::mesh
