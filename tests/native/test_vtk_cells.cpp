/*
 * Tests write_vtk_cells, which turns a table of cells given by point indices into VTK's flat
 * layout: for each row, the count and then the row's indices widened to int64_t. Rows are read
 * through a Strided view, built by c_rows for row-major data or given explicit strides for
 * column-major data. The call returns an empty optional on success, or else the first index that
 * is negative or not below the point count.
 */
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
    // The values (k*37+1)%127 stay below 127, so they fit even int8_t and lie within the 1000
    // points passed below. For example, k=1 gives 38.
    for (std::size_t k = 0; k < cells * columns; ++k) data.push_back(static_cast<Index>((k * 37 + 1) % 127));
    // The extra slot holds 99, so a write past cells*(columns+1) values shows up there.
    std::vector<std::int64_t> out(cells * (columns + 1) + 1, 99);  // one guard value
    EXPECT_EQ(write_vtk_cells(c_rows(data.data(), columns), cells, columns, count, 1000, out.data()), std::nullopt);
    EXPECT_EQ(out.back(), 99) << "wrote past the end";
    out.pop_back();
    EXPECT_EQ(out, expected(data, cells, columns, count)) << columns << " columns";
}

TEST(VtkCells, EveryColumnCountAndIndexType) {
    // Column counts from 0 to 27 are tried with each index type.
    for (std::size_t columns : {0u, 1u, 2u, 3u, 4u, 8u, 27u}) {
        check<std::int8_t>(columns, 3);
        check<std::int16_t>(columns, 4);
        check<std::int32_t>(columns, 8);
        check<std::int64_t>(columns, 10);
        check<std::uint8_t>(columns, 3);
        check<std::uint16_t>(columns, 4);
        // The count is written as given, even -1.
        check<std::uint32_t>(columns, -1);
    }
}

TEST(VtkCells, ExtremeIndicesWithinThePoints) {
    // With 2^32 points, unsigned values up to 4294967295 are in range and must come out positive,
    // not as negative numbers.
    const std::uint32_t unsigned_data[] = {0, 1, 2147483648u, 4294967295u};
    std::int64_t out[5];
    EXPECT_EQ(write_vtk_cells(c_rows(unsigned_data, 4), 1, 4, 4, std::size_t{1} << 32, out), std::nullopt);
    EXPECT_EQ((std::vector<std::int64_t>(out, out + 5)), (std::vector<std::int64_t>{4, 0, 1, 2147483648LL, 4294967295LL}));
}

TEST(VtkCells, StopsAtTheFirstIndexOutsideThePoints) {
    const std::int32_t negative[] = {0, 1, 2, -1, 5, 6};
    const std::int64_t huge[] = {0, 1, -9223372036854775807LL - 1};
    const std::uint16_t past_the_end[] = {0, 3, 2};
    std::int64_t out[8];
    // The -1 in the second row is returned as the offending value.
    EXPECT_EQ(write_vtk_cells(c_rows(negative, 3), 2, 3, 3, 10, out), -1);
    // The most negative int64_t comes back unchanged.
    EXPECT_EQ(write_vtk_cells(c_rows(huge, 3), 1, 3, 3, 10, out), -9223372036854775807LL - 1);
    // With three points, index 3 is one too many, but with four points it is accepted.
    EXPECT_EQ(write_vtk_cells(c_rows(past_the_end, 3), 1, 3, 3, 3, out), 3);
    EXPECT_EQ(write_vtk_cells(c_rows(past_the_end, 3), 1, 3, 3, 4, out), std::nullopt);
}

TEST(VtkCells, RowsInFortranOrder) {
    const std::int32_t fortran[] = {0, 3, 1, 4, 2, 5};  // rows {0, 1, 2} and {3, 4, 5}
    std::int64_t out[8];
    // A stride of 1 between rows and 2 between columns reads the column-major array back as its
    // two rows.
    EXPECT_EQ(write_vtk_cells(Strided<const std::int32_t>{fortran, 1, 2}, 2, 3, 3, 6, out), std::nullopt);
    EXPECT_EQ((std::vector<std::int64_t>(out, out + 8)), (std::vector<std::int64_t>{3, 0, 1, 2, 3, 3, 4, 5}));
}

TEST(VtkCells, NoCellsWritesNothing) {
    std::int64_t guard = 7;
    // With zero cells, a null data pointer is accepted and the output is left untouched.
    EXPECT_EQ(write_vtk_cells(c_rows(static_cast<const std::int64_t*>(nullptr), 4), 0, 4, 4, 0, &guard), std::nullopt);
    EXPECT_EQ(guard, 7);
}

}  // namespace
}  // namespace quorvex::native
