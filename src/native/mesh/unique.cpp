#include "native/mesh/unique.hpp"

#include <algorithm>
#include <array>

namespace quorvex::native::mesh {

namespace {

class RowSort {
public:
    RowSort(const std::uint64_t* key, std::size_t n, std::size_t columns) : key_(key), n_(n), columns_(columns) {}

    Buffer<Row> run(Host& host) {
        // Runs of rows in order, as a structured grid stores its points:
        // none to sort, or a few to merge.
        std::vector<std::size_t> runs = {0};
        for (std::size_t i = 1; i < n_ && runs.size() <= few_runs; ++i)
            if (less(i, i - 1, 0)) runs.push_back(i);
        if (runs.size() == 1) return nullptr;
        Buffer<Row> order = uninitialized<Row>(n_);  // every entry is written before it is read
        if (runs.size() <= few_runs) {
            for (std::size_t i = 0; i < n_; ++i) order[i] = static_cast<Row>(i);
            merge(order, runs, host);
        } else {
            radix(host);
            for (std::size_t k = 0; k < n_; ++k) order[k] = items_[0][k].row;
        }
        return order;
    }

private:
    std::uint64_t at(std::size_t row, std::size_t c) const { return key_[row * columns_ + c]; }

    // Row a before row b, comparing from column c on.
    bool less(std::size_t a, std::size_t b, std::size_t c) const {
        for (; c < columns_; ++c)
            if (at(a, c) != at(b, c)) return at(a, c) < at(b, c);
        return false;
    }

    // Neighbouring runs merged until one is left; a merge takes equal rows
    // from the earlier run first, so they stay by position.
    void merge(Buffer<Row>& order, std::vector<std::size_t> runs, Host& host) {
        Buffer<Row> merged = uninitialized<Row>(n_);
        runs.push_back(n_);
        while (runs.size() > 2) {
            std::vector<std::size_t> ends = {0};
            for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
                const std::size_t begin = runs[r], middle = runs[r + 1];
                const std::size_t end = r + 2 < runs.size() ? runs[r + 2] : middle;
                Row* from = order.get();
                std::merge(from + begin, from + middle, from + middle, from + end, merged.get() + begin,
                           [this](Row a, Row b) { return less(a, b, 0); });
                ends.push_back(end);
            }
            order.swap(merged);
            runs.swap(ends);
            host.checkpoint();
        }
    }

    // A most-significant-digit radix sort: each group of rows that agree so
    // far is split by the 8 bits below the highest bit in which they differ,
    // and a group whose rows agree in a column moves on to the next.  Bits
    // that no two rows of a group tell apart cost nothing, however many there
    // are.  The rows move between two buffers, a level of splitting at a time,
    // each with its key in the column its group is sorted by.
    struct Item {
        std::uint64_t key;
        Row row;
    };
    struct Group {
        std::size_t begin, end, column;
        std::uint64_t differ;  // the bits of the column in which its rows differ
        int side;              // the buffer that holds its rows
    };

    void radix(Host& host) {
        items_[0] = uninitialized<Item>(n_);  // every item is written before it is read
        items_[1] = uninitialized<Item>(n_);
        for (std::size_t i = 0; i < n_; ++i) items_[0][i].row = static_cast<Row>(i);
        descend({0, n_, 0, 0, 0}, 0);
        std::size_t work = 0;
        while (!groups_.empty()) {
            const Group g = groups_.back();
            groups_.pop_back();
            if ((work += g.end - g.begin) >= (std::size_t{1} << 16)) {
                work = 0;
                host.checkpoint();
            }
            if (g.end - g.begin <= 256) compare(g);
            else split(g);
        }
    }

    // A group in its final order.
    void done(const Group& g) {
        if (g.side == 1) std::copy(items_[1].get() + g.begin, items_[1].get() + g.end, items_[0].get() + g.begin);
    }

    // The group goes on with the first column from c on in which its rows differ.
    void descend(Group g, std::size_t c) {
        Item* items = items_[g.side].get();
        for (; c < columns_; ++c) {
            std::uint64_t differ = 0;
            const std::uint64_t first = at(items[g.begin].row, c);
            for (std::size_t i = g.begin; i < g.end; ++i) differ |= (items[i].key = at(items[i].row, c)) ^ first;
            if (differ) {
                groups_.push_back({g.begin, g.end, c, differ, g.side});
                return;
            }
        }
        done(g);  // equal rows, by position already
    }

    // Too few rows to split by 256 buckets: compared, ties by position as a
    // stable sort leaves them.  The rows agree before the group's column.
    void compare(const Group& g) {
        Item* items = items_[g.side].get();
        std::sort(items + g.begin, items + g.end, [&](const Item& a, const Item& b) {
            if (a.key != b.key) return a.key < b.key;  // the group's column, at hand
            for (std::size_t c = g.column + 1; c < columns_; ++c)
                if (at(a.row, c) != at(b.row, c)) return at(a.row, c) < at(b.row, c);
            return a.row < b.row;
        });
        done(g);
    }

    void split(const Group& g) {
        const Item* from = items_[g.side].get();
        Item* to = items_[1 - g.side].get();
        const int high = 63 - __builtin_clzll(g.differ);
        const int shift = high >= 7 ? high - 7 : 0;
        const auto digit = [shift](std::uint64_t k) { return static_cast<std::size_t>((k >> shift) & 0xff); };
        std::array<std::size_t, 257> start{};
        for (std::size_t i = g.begin; i < g.end; ++i) ++start[digit(from[i].key) + 1];
        for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
        // Scattered stably; the bits in which each bucket's rows differ come along.
        std::array<std::size_t, 256> next;
        std::array<std::uint64_t, 256> first, differ{};
        std::copy(start.begin(), start.end() - 1, next.begin());
        for (std::size_t i = g.begin; i < g.end; ++i) {
            const Item item = from[i];
            const std::size_t b = digit(item.key);
            if (next[b] == start[b]) first[b] = item.key;
            differ[b] |= item.key ^ first[b];
            to[g.begin + next[b]++] = item;
        }
        for (int b = 0; b < 256; ++b) {
            const Group bucket{g.begin + start[b], g.begin + start[b + 1], g.column, differ[b], 1 - g.side};
            if (bucket.end - bucket.begin < 2) done(bucket);
            else if (bucket.differ) groups_.push_back(bucket);
            else descend(bucket, g.column + 1);
        }
    }

    static constexpr std::size_t few_runs = 16;
    const std::uint64_t* key_;
    std::size_t n_, columns_;
    Buffer<Item> items_[2];
    std::vector<Group> groups_;
};

}  // namespace

Buffer<Row> sorted_rows(const std::uint64_t* key, std::size_t n, std::size_t columns, Host& host) {
    return RowSort(key, n, columns).run(host);
}

}  // namespace quorvex::native::mesh
