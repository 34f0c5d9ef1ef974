/*
 * Checks the mesh kernels against reference results computed here with standard algorithms.
 * Byte-order keys are compared with memcmp, radix_sort and sorted_rows with std::stable_sort, and
 * RowGroups and unique_rows with groupings and orders built from sorted byte vectors in a
 * std::map. Index tests cover counting from the end, in-place take and renumbering, and flag
 * arithmetic. Strided views in C order, Fortran order and reversed order must give the same
 * results. Each kernel that can refuse input returns false for NaN, out-of-range or sparse values,
 * and the tests assert that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "native/mesh/indices.hpp"
#include "native/mesh/radix.hpp"
#include "native/mesh/rows.hpp"
#include "native/mesh/unique.hpp"

namespace quorvex::native::mesh {
namespace {

// The little-endian bytes of values stored in `bytes` bytes each.
std::vector<unsigned char> bytes_of(const std::vector<std::int64_t>& values, int bytes) {
    std::vector<unsigned char> out;
    for (const std::int64_t v : values) {
        unsigned char b[8];
        std::memcpy(b, &v, 8);
        out.insert(out.end(), b, b + bytes);
    }
    return out;
}

TEST(MeshKernels, ByteOrderKeysOrderAsMemcmp) {
    std::mt19937_64 random(1);
    // Samples sit on byte boundaries and include negatives, which wrap to high byte values.
    const std::int64_t samples[] = {0, 1, 255, 256, 257, 65535, 65536, -1, -256, 1 << 20, -(1 << 20)};
    for (const int bytes : {1, 2, 4, 8}) {
        std::vector<std::int64_t> values(std::begin(samples), std::end(samples));
        // The arithmetic shift keeps a signed value that fits in `bytes` bytes; at 8 bytes the
        // shift is 0 and the full value is kept.
        for (int k = 0; k < 200; ++k) values.push_back(static_cast<std::int64_t>(random()) >> (64 - 8 * bytes));
        for (const std::int64_t a : values)
            for (const std::int64_t b : values) {
                const auto x = bytes_of({a}, bytes), y = bytes_of({b}, bytes);
                const int c = std::memcmp(x.data(), y.data(), static_cast<std::size_t>(bytes));
                // For every pair, the keys' less-than and equality must agree with memcmp of the
                // stored bytes, so the first stored byte weighs most.
                ASSERT_EQ(c < 0, byte_order_key(a, bytes) < byte_order_key(b, bytes)) << a << " " << b;
                ASSERT_EQ(c == 0, byte_order_key(a, bytes) == byte_order_key(b, bytes)) << a << " " << b;
            }
    }
}

TEST(MeshKernels, RadixSortIsStable) {
    std::mt19937_64 random(2);
    // Masks give all-equal keys, keys differing in the low byte only, keys differing in scattered
    // bytes, and fully random keys.
    for (const std::uint64_t mask : {std::uint64_t{0}, std::uint64_t{0xff}, std::uint64_t{0xff00ff0000},
                                     ~std::uint64_t{0}}) {
        std::vector<Keyed> items, scratch;
        // Every key has bit 48 set; the index records the original position, so stability shows as
        // equal indices after sorting.
        for (std::uint64_t i = 0; i < 5000; ++i) items.push_back({(random() & mask) | 0x1000000000000, i});
        std::vector<Keyed> expected = items;
        std::stable_sort(expected.begin(), expected.end(), [](Keyed a, Keyed b) { return a.key < b.key; });
        // scratch starts empty, and the result must match the stable reference key for key and
        // index for index.
        radix_sort(items, scratch, standalone());
        for (std::size_t i = 0; i < items.size(); ++i) {
            ASSERT_EQ(items[i].key, expected[i].key);
            ASSERT_EQ(items[i].index, expected[i].index);
        }
    }
}

// Groups as npx's unique_rows finds them: the rows sorted within, ordered
// by their bytes, with their ids.
template <class T>
std::map<std::vector<unsigned char>, std::vector<std::uint32_t>> expected_groups(const PickedRows<T>& rows, int bytes) {
    std::map<std::vector<unsigned char>, std::vector<std::uint32_t>> groups;
    for (std::size_t j = 0; j < rows.cells; ++j)
        for (int p = 0; p < rows.picks.count; ++p) {
            std::vector<std::int64_t> row(static_cast<std::size_t>(rows.picks.nodes));
            rows.get(p, j, row.data());
            std::sort(row.begin(), row.end());
            groups[bytes_of(row, bytes)].push_back(static_cast<std::uint32_t>((j << pick_bits) + p));
        }
    return groups;
}

template <class T>
void check_groups(const std::vector<T>& data, std::size_t width, Picks picks) {
    // The row count is data.size() / width, so an empty vector gives zero cells.
    const PickedRows<T> rows{data.data(), data.size() / width, width, picks};
    ASSERT_TRUE(RowGroups::fits(rows.size(), rows.id_space()));
    RowGroups groups(rows.size(), picks.nodes);
    // count must succeed before place is called.
    ASSERT_TRUE(groups.count(rows, standalone()));
    groups.place(rows, 0, standalone());
    std::vector<std::int64_t> sorted_rows;
    std::vector<std::vector<std::uint32_t>> members;
    groups.for_each_group(standalone(), [](std::size_t) { return true; },
                          [&](const std::int64_t* values, const std::uint32_t* ids, std::size_t n) {
        // Each group after the first must have a row strictly greater than the previous one, so
        // groups arrive in increasing value order with no repeats.
        if (!sorted_rows.empty()) {
            EXPECT_TRUE(std::lexicographical_compare(sorted_rows.end() - picks.nodes, sorted_rows.end(), values,
                                                     values + picks.nodes));
        }
        sorted_rows.insert(sorted_rows.end(), values, values + picks.nodes);
        members.emplace_back(ids, ids + n);
        // Ids are sorted so only group membership is compared, not the order within a group.
        std::sort(members.back().begin(), members.back().end());
    });
    const std::size_t n = members.size();
    // byte_order ranks the groups by the bytes of their rows at sizeof(T) per value, the order
    // expected_groups uses.
    const auto order = byte_order(sorted_rows.data(), n, static_cast<std::size_t>(picks.nodes), sizeof(T), standalone());
    auto expected = expected_groups(rows, sizeof(T));
    ASSERT_EQ(order.size(), expected.size());
    auto next = expected.begin();
    // Walks the byte-ordered groups and the map in step, checking each row's bytes and its ids.
    for (const std::size_t k : order) {
        const std::vector<std::int64_t> row(&sorted_rows[k * picks.nodes], &sorted_rows[(k + 1) * picks.nodes]);
        EXPECT_EQ(bytes_of(row, sizeof(T)), next->first);
        EXPECT_EQ(members[k], next->second);
        ++next;
    }
}

TEST(MeshKernels, RowGroupsInNumpysOrder) {
    std::mt19937 random(3);
    std::vector<std::int64_t> hexahedra;
    std::vector<std::int32_t> tetrahedra;
    // Values below 700 and 600 make repeated rows likely.
    for (int k = 0; k < 8 * 400; ++k) hexahedra.push_back(static_cast<std::int64_t>(random() % 700));
    for (int k = 0; k < 4 * 900; ++k) tetrahedra.push_back(static_cast<std::int32_t>(random() % 600));
    check_groups(hexahedra, 8, hexahedron_edges);
    check_groups(tetrahedra, 4, facets_of("tetra")->groups[0]);
    check_groups(std::vector<std::uint16_t>{3, 3, 300, 3, 300, 3}, 2, facets_of("line")->groups[0]);
    // An empty int8 input checks that zero rows give zero groups.
    check_groups(std::vector<std::int8_t>{}, 3, facets_of("triangle")->groups[0]);
}

TEST(MeshKernels, RowGroupsRefuseNegativeOrSparseValuesAndTooManyIds) {
    EXPECT_TRUE(RowGroups::fits(100, 1600));
    // An id space of 2^33 cannot be held in the 32-bit ids the groups hand out.
    EXPECT_FALSE(RowGroups::fits(100, std::size_t{1} << 33));
    const Picks& lines = facets_of("line")->groups[0];
    // A negative value and a sparse value 1 << 20 are each refused by count.
    for (const std::vector<std::int64_t>& data : {std::vector<std::int64_t>{0, 1, -1, 2}, {0, 1, 2, 1 << 20}}) {
        RowGroups groups(4, 1);
        EXPECT_FALSE(groups.count(PickedRows<std::int64_t>{data.data(), 2, 2, lines}, standalone()));
    }
    // A largest value of 1040 among four values is still accepted, while 1 << 20 was not.
    const std::vector<std::int64_t> dense = {0, 1, 2, 4 * 4 + 1024};
    RowGroups groups(4, 1);
    EXPECT_TRUE(groups.count(PickedRows<std::int64_t>{dense.data(), 2, 2, lines}, standalone()));
}

TEST(MeshKernels, UniqueRowsOfValues) {
    // Ties stand as their first row; -0.0 equals 0.0.
    const std::vector<double> points = {1, 0, -0.0, 0, 0, 0, 1, 0, -1, 5, 0, -0.0};
    std::vector<std::int64_t> first, inverse(6);
    ASSERT_TRUE(unique_rows(ValueKeys<double>{c_rows(points.data(), 2)}, 6, 2, first, inverse.data(), standalone()));
    // Rows are (1,0), (-0,0), (0,0), (1,0), (-1,5), (0,-0): in ascending order the unique rows
    // (-1,5), (0,0) and (1,0) first appear at rows 4, 1 and 0.
    EXPECT_EQ(first, (std::vector<std::int64_t>{4, 1, 0}));
    EXPECT_EQ(inverse, (std::vector<std::int64_t>{2, 1, 1, 2, 0, 1}));
}

TEST(MeshKernels, UniqueRowsOfScaledValues) {
    const std::vector<double> points = {0.26, -0.26, 0.9, 1.1, -0.9};
    std::vector<std::int64_t> first, inverse(5);
    ASSERT_TRUE(unique_rows(ScaledKeys{c_rows(points.data(), 1), 2.0}, 5, 1, first, inverse.data(), standalone()));
    // int(x * 2): 0, 0, 1, 2, -1
    EXPECT_EQ(first, (std::vector<std::int64_t>{4, 0, 2, 3}));
    EXPECT_EQ(inverse, (std::vector<std::int64_t>{1, 1, 2, 3, 0}));
}

// Rows of keys in every shape the sort takes apart: sorted, a few sorted
// runs, many; keys that differ in high bits only, in low bits only, or in
// both; groups large enough to be split and small enough to be compared.
TEST(MeshKernels, SortedRowsAreAStableLexicographicSort) {
    std::mt19937_64 random(3);
    for (const std::size_t columns : {1u, 2u, 3u, 5u})
        for (const std::uint64_t mask : {std::uint64_t{0x3}, std::uint64_t{0xf000000000000001}, ~std::uint64_t{0}})
            for (const std::size_t n : {0u, 1u, 200u, 3000u, 40000u})
                for (const int shape : {0, 1, 2}) {
                    std::vector<std::uint64_t> key(n * columns);
                    for (auto& k : key) k = random() & mask;
                    std::vector<Row> expected(n);
                    std::iota(expected.begin(), expected.end(), Row{0});
                    const auto less = [&](Row a, Row b) {
                        return std::lexicographical_compare(&key[a * columns], &key[a * columns] + columns,
                                                            &key[b * columns], &key[b * columns] + columns);
                    };
                    // Shape 0 sorts everything (the second sort covers an empty range); shape 1
                    // sorts each half separately; shape 2 leaves the keys random.
                    if (shape < 2) {  // sorted, or in two sorted halves
                        std::vector<std::uint64_t> rows(key);
                        std::stable_sort(expected.begin(), expected.begin() + n / (shape + 1), less);
                        std::stable_sort(expected.begin() + n / (shape + 1), expected.end(), less);
                        for (std::size_t k = 0; k < n; ++k)
                            std::copy_n(&rows[expected[k] * columns], columns, &key[k * columns]);
                        std::iota(expected.begin(), expected.end(), Row{0});
                    }
                    std::stable_sort(expected.begin(), expected.end(), less);
                    const Buffer<Row> sorted = sorted_rows(key.data(), n, columns, standalone());
                    for (std::size_t k = 0; k < n; ++k)
                        ASSERT_EQ(sorted ? sorted[k] : k, expected[k])
                            << columns << " columns, mask " << mask << ", " << n << " rows, shape " << shape;
                }
}

TEST(MeshKernels, UniqueRowsLeaveValuesWithoutKeysToNumpy) {
    // inverse is prefilled with -7 before the calls that must refuse.
    std::vector<std::int64_t> first, inverse(2, -7);
    const double nan = std::nan("");
    const std::vector<double> with_nan = {1.0, nan};
    // NaN has no key with or without scaling, so both refuse.
    EXPECT_FALSE(unique_rows(ValueKeys<double>{c_rows(with_nan.data(), 1)}, 2, 1, first, inverse.data(), standalone()));
    EXPECT_FALSE(unique_rows(ScaledKeys{c_rows(with_nan.data(), 1), 1.0}, 2, 1, first, inverse.data(), standalone()));
    const std::vector<double> huge = {1.0, 1e19};
    // 1e19 scaled by 1.0 lies outside int64, but as a plain value it still has a key.
    EXPECT_FALSE(unique_rows(ScaledKeys{c_rows(huge.data(), 1), 1.0}, 2, 1, first, inverse.data(), standalone()));
    EXPECT_TRUE(unique_rows(ValueKeys<double>{c_rows(huge.data(), 1)}, 2, 1, first, inverse.data(), standalone()));
    const std::vector<double> limit = {-9223372036854775808.0};
    // -2^63 is exactly representable and is the lowest int64, so it is accepted.
    EXPECT_TRUE(unique_rows(ScaledKeys{c_rows(limit.data(), 1), 1.0}, 1, 1, first, inverse.data(), standalone()));
}

TEST(MeshKernels, IndicesCountFromTheEndAndAreCheckedFirst) {
    // Negative indices count from the end: -1 of 5 is 4, and -6 maps to 5, one past the last
    // entry, as does an unsigned 5.
    EXPECT_EQ(entry(std::int32_t{-1}, 5), 4u);
    EXPECT_EQ(entry(std::int32_t{-6}, 5), 5u);
    EXPECT_EQ(entry(std::uint8_t{5}, 5), 5u);
    std::vector<std::int16_t> indices = {0, -1, 2};
    const std::vector<std::int64_t> table = {10, 11, 12};
    EXPECT_TRUE(all_entries(indices.data(), 3, 3, standalone()));
    take(indices.data(), 3, table.data(), 3, indices.data());
    // take overwrites indices in place: 0, -1 and 2 pick table entries 0, 2 and 2.
    EXPECT_EQ(indices, (std::vector<std::int16_t>{10, 12, 12}));
    // After take, 10, 12 and 12 no longer name entries of a 3-entry table.
    EXPECT_FALSE(all_entries(indices.data(), 3, 3, standalone()));
    // In place, an index that names no entry (changed since it was checked) stays.
    indices = {2, 7, -3};
    renumber(indices.data(), 3, table.data(), 3);
    // 2 becomes 12 and -3 counts to entry 0, giving 10; 7 is out of range and is left.
    EXPECT_EQ(indices, (std::vector<std::int16_t>{12, 7, 10}));

    const std::vector<std::uint32_t> rows = {0, 1, 1, 2};
    const std::vector<std::uint8_t> flags = {0, 0, 1};
    std::vector<std::uint8_t> any(2);
    any_flagged(c_rows(rows.data(), 2), 2, 2, flags.data(), 3, any.data());
    // Rows {0,1} and {1,2} with only node 2 flagged: just the second row has a flagged node.
    EXPECT_EQ(any, (std::vector<std::uint8_t>{0, 1}));
    std::vector<std::int32_t> numbers(4);
    numbers_after_removal(std::vector<std::uint8_t>{1, 0, 0, 1}.data(), 4, numbers.data());
    EXPECT_EQ(numbers, (std::vector<std::int32_t>{-1, 0, 1, 1}));  // arange(4) - cumsum(flags)
    std::vector<std::uint8_t> orphaned = {1, 1, 1};
    // Clears the flags of the first three row values {0, 1, 1}, leaving only node 2 flagged.
    clear_flags(rows.data(), 3, orphaned.data(), 3);
    EXPECT_EQ(orphaned, (std::vector<std::uint8_t>{0, 0, 1}));
}

TEST(MeshKernels, RowKernelsReadFortranOrderAndReversedRowsAsTheirCOrder) {
    // Rows {0, 2}, {1, 2}, {3, 0} in C order, in Fortran order, and backwards.
    const std::vector<std::int32_t> c = {0, 2, 1, 2, 3, 0}, fortran = {0, 1, 3, 2, 2, 0}, backwards = {3, 0, 1, 2, 0, 2};
    const std::vector<Strided<const std::int32_t>> views = {
        c_rows(c.data(), 2), {fortran.data(), 1, 3}, {backwards.data() + 4, -2, 1}};
    const std::vector<std::uint8_t> flags = {0, 1, 0, 0}, keep = {1, 0, 1};
    const std::vector<std::int64_t> picked = {2, 0};
    for (const auto& rows : views) {
        std::vector<std::uint8_t> any(3);
        // Only node 1 is flagged, so only row {1,2} is marked.
        EXPECT_TRUE(any_flagged(rows, 3, 2, flags.data(), 4, any.data()));
        EXPECT_EQ(any, (std::vector<std::uint8_t>{0, 1, 0}));
        std::vector<std::int32_t> kept(4), gathered(4);
        select_rows(rows, 3, 2, keep.data(), false, kept.data());
        // keep selects rows 0 and 2, {0,2} and {3,0}.
        EXPECT_EQ(kept, (std::vector<std::int32_t>{0, 2, 3, 0}));
        const std::vector<std::int64_t> numbers = {10, 11, 12, 13};
        EXPECT_TRUE(select_renumbered(rows, 3, 2, keep.data(), false, numbers.data(), 4, kept.data()));
        // Kept node numbers 0, 2, 3 and 0 map through numbers to 10, 12, 13 and 10.
        EXPECT_EQ(kept, (std::vector<std::int32_t>{10, 12, 13, 10}));
        // With a 3-entry table, node 3 has no number and the call refuses.
        EXPECT_FALSE(select_renumbered(rows, 3, 2, keep.data(), false, numbers.data(), 3, kept.data()));
        gather_rows(rows, 2, picked.data(), 2, gathered.data());
        // Picks rows 2 then 0 into contiguous output.
        EXPECT_EQ(gathered, (std::vector<std::int32_t>{3, 0, 0, 2}));
    }
    const std::vector<double> points = {1, 0, 1, 0, 0, 0};  // rows {1, 0}, {0, 0}, {1, 0} in Fortran order
    std::vector<std::int64_t> first, inverse(3);
    ASSERT_TRUE(unique_rows(ValueKeys<double>{{points.data(), 1, 3}}, 3, 2, first, inverse.data(), standalone()));
    // Unique rows in order are (0,0), first at row 1, and (1,0), first at row 0.
    EXPECT_EQ(first, (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(inverse, (std::vector<std::int64_t>{1, 0, 1}));
}

TEST(MeshKernels, EdgeMeansInTheValuesType) {
    const std::vector<float> values = {1.0f, 2.0f, 16777216.0f, 3.0f};
    const std::vector<std::int64_t> edges = {0, -1, 1, 0};
    // The output holds the two value rows followed by one mean row per edge.
    std::vector<float> out(4 + 4);
    // Edge {0,-1} joins row 0 with the last row, 1; edge {1,0} joins the same rows in reverse, so
    // both means match.
    EXPECT_TRUE(with_edge_means(c_rows(values.data(), 2), 2, 2, edges.data(), 2, out.data(), standalone()));
    EXPECT_TRUE(std::equal(values.begin(), values.end(), out.begin()));
    // (16777216 + 1) / 2 rounds in float as NumPy's float32 arithmetic does.
    EXPECT_EQ(out[4], (1.0f + 16777216.0f) / 2.0f);
    EXPECT_EQ(out[5], 2.5f);
    EXPECT_EQ(out[6], out[4]);
    // An end out of range stops the work before it reads there.
    const std::vector<std::int64_t> outside = {0, 1, 2, 0};
    // Row index 2 is outside the two value rows, so the call refuses.
    EXPECT_FALSE(with_edge_means(c_rows(values.data(), 2), 2, 2, outside.data(), 2, out.data(), standalone()));
}

}  // namespace
}  // namespace quorvex::native::mesh
