/*
 * Flattens an index table, read through Strided with any row and column stride, into VTK's
 * connectivity layout of count then indices per cell, checking each index against the point count
 * as it goes. Only the explicitly instantiated index types can be used from other files.
 */
#include "native/vtk_cells.hpp"

namespace quorvex::native {

template <class Index>
std::optional<std::int64_t> write_vtk_cells(Strided<const Index> data, std::size_t cells, std::size_t columns,
                                            std::int64_t count, std::size_t points, std::int64_t* out) {
    for (std::size_t i = 0; i < cells; ++i) {
        *out++ = count;
        for (std::size_t j = 0; j < columns; ++j) {
            const auto index = static_cast<std::int64_t>(data(i, j));
            // Negative values are tested first, so the cast to uint64 sees only non-negative ones;
            // an index equal to `points` is already out of range. On failure `out` holds the
            // earlier cells plus this cell's count and earlier indices.
            if (index < 0 || static_cast<std::uint64_t>(index) >= points) return index;
            *out++ = index;
        }
    }
    return std::nullopt;
}

using Written = std::optional<std::int64_t>;
template Written write_vtk_cells(Strided<const std::int8_t>, std::size_t, std::size_t, std::int64_t, std::size_t, std::int64_t*);
template Written write_vtk_cells(Strided<const std::int16_t>, std::size_t, std::size_t, std::int64_t, std::size_t, std::int64_t*);
template Written write_vtk_cells(Strided<const std::int32_t>, std::size_t, std::size_t, std::int64_t, std::size_t, std::int64_t*);
template Written write_vtk_cells(Strided<const std::int64_t>, std::size_t, std::size_t, std::int64_t, std::size_t, std::int64_t*);
template Written write_vtk_cells(Strided<const std::uint8_t>, std::size_t, std::size_t, std::int64_t, std::size_t, std::int64_t*);
template Written write_vtk_cells(Strided<const std::uint16_t>, std::size_t, std::size_t, std::int64_t, std::size_t, std::int64_t*);
template Written write_vtk_cells(Strided<const std::uint32_t>, std::size_t, std::size_t, std::int64_t, std::size_t, std::int64_t*);

}  // namespace quorvex::native
