// Rows of node numbers picked from cells (facets, edges), grouped by the set
// of their nodes.
//
// The groups come in ascending order of their rows; `byte_order` then gives
// the order in which NumPy's unique returns them when npx's unique_rows views
// every row as one raw byte string: memcmp over the rows' bytes in the
// element type of the table, which for little-endian integers is not their
// numeric order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "native/host.hpp"
#include "native/memory.hpp"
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

    // Calls fn(id, values) for every row, cell by cell, with the values of
    // the row sorted ascending.
    template <class Fn>
    void for_each_sorted(std::size_t first_id, Host& host, Fn&& fn) const {
        switch (picks.nodes) {
            case 1: return each_sorted<1>(first_id, host, fn);
            case 2: return each_sorted<2>(first_id, host, fn);
            case 3: return each_sorted<3>(first_id, host, fn);
            case 4: return each_sorted<4>(first_id, host, fn);
            case 5: return each_sorted<5>(first_id, host, fn);
            case 6: return each_sorted<6>(first_id, host, fn);
            case 7: return each_sorted<7>(first_id, host, fn);
            default: return each_sorted<8>(first_id, host, fn);
        }
    }

private:
    // The node count fixed, so that loops unroll and the sort has no branches.
    template <int N, class Fn>
    void each_sorted(std::size_t first_id, Host& host, Fn& fn) const {
        static_assert(N <= max_pick_nodes);
        std::int64_t values[N];
        for (std::size_t j = 0; j < cells; ++j) {
            const T* row = data + j * width;
            for (int p = 0; p < picks.count; ++p) {
                const int* position = picks.positions + p * N;
                for (int c = 0; c < N; ++c) values[c] = static_cast<std::int64_t>(row[position[c]]);
                // Odd-even transposition sort: N rounds of compare-exchanges.
                for (int round = 0; round < N; ++round)
                    for (int c = round & 1; c + 1 < N; c += 2) {
                        const std::int64_t low = std::min(values[c], values[c + 1]);
                        values[c + 1] = std::max(values[c], values[c + 1]);
                        values[c] = low;
                    }
                fn(first_id + (j << pick_bits) + static_cast<std::size_t>(p), static_cast<const std::int64_t*>(values));
            }
            if ((j & 0xffff) == 0xffff) host.checkpoint();
        }
    }
};

// Groups of equal rows.  Rows are bucketed by their smallest value, so the
// values must be indices of a dense range: none negative, none much larger
// than the number of rows; `count` tells.  Ids must fit 32 bits (`fits`).
// Every row is passed to `count`, then to `place`; then the groups can be
// visited.
class RowGroups {
public:
    static bool fits(std::size_t rows, std::size_t id_space) {
        return id_space <= (std::uint64_t{1} << 32) && rows <= id_space;
    }

    RowGroups(std::size_t rows, int nodes)
        : rows_(rows), nodes_(static_cast<std::size_t>(nodes)),
          limit_(std::min<std::uint64_t>(4 * std::uint64_t{rows} + 1024, (std::uint64_t{1} << 32) - 2)) {}

    // False when a value is outside the range; the groups are then of no use.
    template <class T>
    bool count(const PickedRows<T>& rows, Host& host) {
        bool dense = true;
        rows.for_each_sorted(0, host, [&](std::size_t, const std::int64_t* values) {
            if (values[0] < 0 || static_cast<std::uint64_t>(values[nodes_ - 1]) > limit_) {
                dense = false;
                return;
            }
            const auto v = static_cast<std::size_t>(values[0]);
            if (v >= bucket_.size())
                bucket_.resize(std::min<std::size_t>(limit_ + 1, std::max(v + 1, 2 * bucket_.size())));
            ++bucket_[v];
        });
        return dense;
    }

    template <class T>
    void place(const PickedRows<T>& rows, std::size_t first_id, Host& host) {
        if (!entries_) start_placing();
        rows.for_each_sorted(first_id, host, [&](std::size_t id, const std::int64_t* values) {
            std::uint32_t* entry = &entries_[bucket_[static_cast<std::size_t>(values[0])]++ * nodes_];
            for (std::size_t c = 1; c < nodes_; ++c) entry[c - 1] = static_cast<std::uint32_t>(values[c]);
            entry[nodes_ - 1] = static_cast<std::uint32_t>(id);
        });
    }

    // Calls fn(values, ids, n) for each group of n equal rows for which
    // want(n) holds, with the sorted values of the row and the ids of its
    // copies (in no particular order), in ascending order of the sorted rows.
    template <class Want, class Fn>
    void for_each_group(Host& host, Want&& want, Fn&& fn) const;

private:
    void start_placing() {
        std::exclusive_scan(bucket_.begin(), bucket_.end(), bucket_.begin(), std::uint32_t{0});
        entries_ = uninitialized<std::uint32_t>(rows_ * nodes_);  // every entry is written before it is read
    }

    std::size_t rows_;
    std::size_t nodes_;
    std::uint64_t limit_;  // the largest value taken
    // Per smallest value: its count while counting, the next free slot while
    // placing, the end of its slots afterwards.
    std::vector<std::uint32_t> bucket_;
    // Per slot: the other values of the row, then its id.
    Buffer<std::uint32_t> entries_;
};

template <class Want, class Fn>
void RowGroups::for_each_group(Host& host, Want&& want, Fn&& fn) const {
    if (rows_ == 0) return;
    const std::size_t rest = nodes_ - 1;
    // Slots of a bucket sorted by their first two values packed, then by the others.
    struct Slot {
        std::uint64_t head;
        const std::uint32_t* entry;
    };
    // Where the values past the head begin: rows of up to three values have none.
    const std::size_t tail = std::min<std::size_t>(rest, 2);
    const auto head_less = [](const Slot& a, const Slot& b) { return a.head < b.head; };
    const auto less = [rest, tail](const Slot& a, const Slot& b) {
        if (a.head != b.head) return a.head < b.head;
        return std::lexicographical_compare(a.entry + tail, a.entry + rest, b.entry + tail, b.entry + rest);
    };
    const auto same = [rest, tail](const Slot& a, const Slot& b) {
        return a.head == b.head && std::equal(a.entry + tail, a.entry + rest, b.entry + tail);
    };
    std::vector<Slot> slots;
    std::vector<std::uint32_t> ids;
    slots.reserve(64);
    ids.reserve(64);
    std::int64_t values[max_pick_nodes];
    std::uint32_t begin = 0;
    for (std::size_t v = 0; v < bucket_.size(); begin = bucket_[v++]) {
        const std::uint32_t end = bucket_[v];
        if (end == begin) continue;
        values[0] = static_cast<std::int64_t>(v);
        slots.clear();
        for (std::uint32_t s = begin; s < end; ++s) {
            const std::uint32_t* entry = &entries_[s * nodes_];
            const std::uint64_t head = rest == 0   ? 0
                                       : rest == 1 ? entry[0]
                                                   : (std::uint64_t{entry[0]} << 32) | entry[1];
            slots.push_back({head, entry});
        }
        if (slots.size() > 1) {
            if (tail == rest) std::sort(slots.begin(), slots.end(), head_less);
            else std::sort(slots.begin(), slots.end(), less);
        }
        for (std::size_t i = 0; i < slots.size();) {
            std::size_t k = i + 1;
            while (k < slots.size() && same(slots[i], slots[k])) ++k;
            if (want(k - i)) {
                ids.clear();
                for (std::size_t m = i; m < k; ++m) ids.push_back(slots[m].entry[rest]);
                for (std::size_t c = 0; c < rest; ++c) values[c + 1] = std::int64_t{slots[i].entry[c]};
                fn(static_cast<const std::int64_t*>(values), static_cast<const std::uint32_t*>(ids.data()), ids.size());
            }
            i = k;
        }
        if ((v & 0xffff) == 0xffff) host.checkpoint();
    }
}

// The order in which NumPy's unique returns rows that npx's unique_rows
// views as raw bytes, for rows of `bytes`-byte integers: the positions of n
// distinct rows, each sorted ascending and all in ascending order, in memcmp
// order of their bytes.
std::vector<std::size_t> byte_order(const std::int64_t* rows, std::size_t n, std::size_t width, int bytes, Host& host);

}  // namespace quorvex::native::mesh
