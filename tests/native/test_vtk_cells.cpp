#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "native/vtk_cells.hpp"

namespace quorvex::native {
namespace {

// The reference: count, then the row, for every row.
template <class Index>
std::vector<std::int64_t> expected(const std::vector<Index>& data, std::size_t cells, std::size_t columns,
                                   std::int64_t count) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < cells; ++i) {
        out.push_back(count);
        for (std::size_t j = 0; j < columns; ++j) out.push_back(static_cast<std::int64_t>(data[i * columns + j]));
    }
    return out;
}

template <class Index>
void check(std::size_t columns, std::int64_t count) {
    const std::size_t cells = 5;
    std::vector<Index> data;
    for (std::size_t k = 0; k < cells * columns; ++k) data.push_back(static_cast<Index>(k * 37 + 1));
    std::vector<std::int64_t> out(cells * (columns + 1) + 1, 99);  // one guard value
    write_vtk_cells(data.data(), cells, columns, count, out.data());
    EXPECT_EQ(out.back(), 99) << "wrote past the end";
    out.pop_back();
    EXPECT_EQ(out, expected(data, cells, columns, count)) << columns << " columns";
}

TEST(VtkCells, EveryColumnCountAndIndexType) {
    for (std::size_t columns : {0u, 1u, 2u, 3u, 4u, 8u, 27u}) {
        check<std::int8_t>(columns, 3);
        check<std::int16_t>(columns, 4);
        check<std::int32_t>(columns, 8);
        check<std::int64_t>(columns, 10);
        check<std::uint8_t>(columns, 3);
        check<std::uint16_t>(columns, 4);
        check<std::uint32_t>(columns, -1);
    }
}

TEST(VtkCells, ExtremeValuesKeepTheirSign) {
    const std::int32_t signed_data[] = {-2147483647 - 1, -1, 0, 2147483647};
    const std::uint32_t unsigned_data[] = {0, 1, 2147483648u, 4294967295u};
    std::int64_t out[5];
    write_vtk_cells(signed_data, 1, 4, 4, out);
    EXPECT_EQ((std::vector<std::int64_t>(out, out + 5)), (std::vector<std::int64_t>{4, -2147483648LL, -1, 0, 2147483647}));
    write_vtk_cells(unsigned_data, 1, 4, 4, out);
    EXPECT_EQ((std::vector<std::int64_t>(out, out + 5)), (std::vector<std::int64_t>{4, 0, 1, 2147483648LL, 4294967295LL}));
}

TEST(VtkCells, NoCellsWritesNothing) {
    std::int64_t guard = 7;
    write_vtk_cells(static_cast<const std::int64_t*>(nullptr), 0, 4, 4, &guard);
    EXPECT_EQ(guard, 7);
}

}  // namespace
}  // namespace quorvex::native
