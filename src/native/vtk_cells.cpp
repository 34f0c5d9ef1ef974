#include "native/vtk_cells.hpp"

namespace quorvex::native {

template <class Index>
void write_vtk_cells(const Index* data, std::size_t cells, std::size_t columns, std::int64_t count,
                     std::int64_t* out) {
    for (std::size_t i = 0; i < cells; ++i) {
        *out++ = count;
        for (std::size_t j = 0; j < columns; ++j) *out++ = static_cast<std::int64_t>(*data++);
    }
}

template void write_vtk_cells(const std::int8_t*, std::size_t, std::size_t, std::int64_t, std::int64_t*);
template void write_vtk_cells(const std::int16_t*, std::size_t, std::size_t, std::int64_t, std::int64_t*);
template void write_vtk_cells(const std::int32_t*, std::size_t, std::size_t, std::int64_t, std::int64_t*);
template void write_vtk_cells(const std::int64_t*, std::size_t, std::size_t, std::int64_t, std::int64_t*);
template void write_vtk_cells(const std::uint8_t*, std::size_t, std::size_t, std::int64_t, std::int64_t*);
template void write_vtk_cells(const std::uint16_t*, std::size_t, std::size_t, std::int64_t, std::int64_t*);
template void write_vtk_cells(const std::uint32_t*, std::size_t, std::size_t, std::int64_t, std::int64_t*);

}  // namespace quorvex::native
