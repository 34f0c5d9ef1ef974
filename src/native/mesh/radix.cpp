/*
 * Sorts by key with a least-significant-byte radix sort: one pass counts all eight byte
 * histograms, then each byte scatters items into scratch at prefix-sum offsets and swaps the
 * vectors.
 */
#include "native/mesh/radix.hpp"

#include <array>
#include <cstddef>
#include <numeric>

namespace quorvex::native::mesh {

void radix_sort(std::vector<Keyed>& items, std::vector<Keyed>& scratch, Host& host) {
    const std::size_t n = items.size();
    if (n < 2) return;
    std::vector<std::array<std::size_t, 256>> counts(8);
    for (auto& c : counts) c.fill(0);
    for (const Keyed& item : items)
        for (int b = 0; b < 8; ++b) ++counts[b][(item.key >> (8 * b)) & 0xff];
    scratch.resize(n);
    for (int b = 0; b < 8; ++b) {
        auto& count = counts[b];
        // When the first item's byte has a count of n, every item shares it and the pass is
        // skipped.
        if (count[(items[0].key >> (8 * b)) & 0xff] == n) continue;
        std::exclusive_scan(count.begin(), count.end(), count.begin(), std::size_t{0});
        // Items are visited in order, so equal bytes keep their order, which makes the sort
        // stable.
        for (const Keyed& item : items) scratch[count[(item.key >> (8 * b)) & 0xff]++] = item;
        items.swap(scratch);
        host.checkpoint();
    }
}

}  // namespace quorvex::native::mesh
