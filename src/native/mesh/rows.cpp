/*
 * Implements byte_order. The rows are distinct and ascending, so rows with an equal first value
 * sit next to each other. The runs they form are radix-sorted by the first value's byte key, and
 * the rows inside each run are then sorted by the keys of the other values.
 */
#include "native/mesh/rows.hpp"

namespace quorvex::native::mesh {

std::vector<std::size_t> byte_order(const std::int64_t* rows, std::size_t n, std::size_t width, int bytes,
                                    Host& host) {
    // Runs of rows with the same first value, ordered by that value's bytes...
    std::vector<Keyed> runs;
    for (std::size_t i = 0; i < n; ++i)
        if (i == 0 || rows[i * width] != rows[(i - 1) * width]) runs.push_back({byte_order_key(rows[i * width], bytes), i});
    {
        std::vector<Keyed> scratch;
        radix_sort(runs, scratch, host);
    }
    // ...and within each run by the bytes of the other values.
    const auto less = [&](std::size_t a, std::size_t b) {
        for (std::size_t c = 1; c < width; ++c) {
            const std::int64_t x = rows[a * width + c], y = rows[b * width + c];
            // With 4-byte values, 256 orders before 1 because its keyed bytes 00 01 00 00 compare
            // below 01 00 00 00.
            if (x != y) return byte_order_key(x, bytes) < byte_order_key(y, bytes);
        }
        return false;
    };
    std::vector<std::size_t> order;
    order.reserve(n);
    std::size_t visited = 0;
    for (const Keyed& run : runs) {
        if ((++visited & 0xffff) == 0) host.checkpoint();
        const std::size_t begin = run.index;
        std::size_t end = begin + 1;
        while (end < n && rows[end * width] == rows[begin * width]) ++end;
        const auto first = order.end() - order.begin();
        for (std::size_t i = begin; i < end; ++i) order.push_back(i);
        if (end - begin > 1) std::sort(order.begin() + first, order.end(), less);
    }
    return order;
}

}  // namespace quorvex::native::mesh
