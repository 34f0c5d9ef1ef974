// force_cell_order: hexahedra raised to second order.
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "native/mesh/indices.hpp"
#include "native/mesh/rows.hpp"
#include "native/mesh/tables.hpp"
#include "quorvex/mesh/members.hpp"
#include "quorvex/mesh/support.hpp"
#include "runtime/arrays.hpp"
#include "runtime/commit.hpp"
#include "runtime/errors.hpp"
#include "runtime/lock.hpp"

namespace quorvex::mesh {

namespace {

using native::mesh::hexahedron_edges;

// The cells of the raised block and the distinct edges, one row of two point
// indices each, sorted within the row; the midpoint of edge u is the new
// point num_points + u.
struct Raised {
    // hex20_cells has 20 columns: the 8 corners, then the midpoints of the 12 edges in
    // hexahedron_edges order.
    py::object hex20_cells, unique_edges;
};

std::optional<Raised> raise_native(py::handle np, py::handle data, std::size_t num_points) {
    const auto in = rt::intake(data, {rt::ints, 2});
    // The new table holds int64 unless NumPy would promote to something else.
    if (!in || in->shape()[1] != 8 || (in->kind() == 'u' && in->itemsize() == 8)) return std::nullopt;
    const std::size_t num_cells = in->shape()[0];
    auto& host = rt::interpreter_host();
    // Twelve edge rows per cell, and ids that keep the cell above the pick_bits bits, must fit
    // RowGroups; otherwise the generic path runs.
    if (!native::mesh::RowGroups::fits(12 * num_cells, num_cells << native::mesh::pick_bits)) return std::nullopt;

    py::object hex20_cells = np.attr("empty")(py::make_tuple(num_cells, 20), "dtype"_a = np.attr("int64"));
    std::vector<std::int64_t> edges;  // distinct edges, two sorted values each, ascending
    std::vector<std::size_t> order;   // their positions in NumPy's order
    bool dense = false;
    {
        const rt::ArrayMemory memory(hex20_cells);
        std::int64_t* out = memory.data<std::int64_t>();
        const rt::Unlocked unlocked;
        visit_picks(*in, hexahedron_edges, [&](const auto& rows) {
            for (std::size_t j = 0; j < num_cells; ++j) {
                // The 8 corners are copied as they are, converted to int64.
                for (std::size_t c = 0; c < 8; ++c) out[j * 20 + c] = static_cast<std::int64_t>(rows.data[j * 8 + c]);
                // There is a checkpoint every 65,536 cells, here and in the loop below.
                if ((j & 0xffff) == 0xffff) host.checkpoint();
            }
            // Each midpoint gets the position of its edge in ascending order first...
            native::mesh::RowGroups groups(rows.size(), 2);
            // If count fails, dense stays false and the native attempt is dropped after the visit.
            if (!(dense = groups.count(rows, host))) return;
            groups.place(rows, 0, host);
            const auto every = [](std::size_t) { return true; };
            // Every distinct edge gets u, its rank in ascending order; each occurrence writes u
            // into column 8 + e of its cell, decoding the id as the cell above pick_bits and the
            // edge slot below.
            groups.for_each_group(host, every, [&](const std::int64_t* edge, const std::uint32_t* ids, std::size_t n) {
                const auto u = static_cast<std::int64_t>(edges.size() / 2);
                edges.insert(edges.end(), edge, edge + 2);
                for (std::size_t k = 0; k < n; ++k) {
                    const std::size_t cell = ids[k] >> native::mesh::pick_bits;
                    const std::size_t e = ids[k] & ((1u << native::mesh::pick_bits) - 1);
                    out[cell * 20 + 8 + e] = u;
                }
            });
        });
        if (!dense) return std::nullopt;
        // ...then the point of its edge in NumPy's order.
        order = native::mesh::byte_order(edges.data(), edges.size() / 2, 2, in->itemsize(), host);
        std::vector<std::int64_t> point(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) point[order[k]] = static_cast<std::int64_t>(num_points + k);
        for (std::size_t j = 0; j < num_cells; ++j) {
            // The temporary rank in each midpoint column is replaced by its final point index.
            for (std::size_t e = 8; e < 20; ++e) out[j * 20 + e] = point[static_cast<std::size_t>(out[j * 20 + e])];
            if ((j & 0xffff) == 0xffff) host.checkpoint();
        }
    }
    py::object unique_edges = np.attr("empty")(py::make_tuple(order.size(), 2), "dtype"_a = np.attr("int64"));
    {
        const rt::ArrayMemory memory(unique_edges);
        std::int64_t* out = memory.data<std::int64_t>();
        const rt::Unlocked unlocked;
        // Row k is the edge whose midpoint is point num_points + k.
        for (std::size_t k = 0; k < order.size(); ++k) {
            out[2 * k] = edges[2 * order[k]];
            out[2 * k + 1] = edges[2 * order[k] + 1];
        }
    }
    return Raised{hex20_cells, unique_edges};
}

Raised raise_generic(const rt::Env& env, py::handle data, std::size_t num_points) {
    py::object np = env.global("np");
    // cells has shape (8, cells); stacking the 12 endpoint pairs gives (12, 2, cells), and after
    // moveaxis, reshape and transpose, row e * cells + j is edge e of cell j.
    py::object cells = data.attr("T");
    py::object num_cells = cells.attr("shape")[py::int_(1)];
    py::list pairs;
    for (int e = 0; e < hexahedron_edges.count; ++e)
        pairs.append(rt::make_list(cells[py::int_(hexahedron_edges.positions[2 * e])],
                                   cells[py::int_(hexahedron_edges.positions[2 * e + 1])]));
    py::object edges = np.attr("moveaxis")(np.attr("array")(pairs), 0, 1).attr("reshape")(2, -1).attr("T");
    // Sorting each pair makes an edge shared by neighbouring cells match whichever direction they
    // list it in.
    edges = np.attr("sort")(edges, "axis"_a = 1);
    const auto unique = unpack(env.global("npx").attr("unique_rows")(edges, "return_inverse"_a = true), 2);
    py::object midpoint_edges_idx = np.attr("arange")(num_points, num_points + py::len(unique[0]));
    // The inverse maps each edge row to its unique row; reshaped to (12, cells), it selects the
    // midpoint indices num_points + u.
    py::object local_idx = midpoint_edges_idx[unique[1].attr("reshape")(12, num_cells)];
    // Stacking the (8, cells) corners on the (12, cells) midpoints and transposing gives one
    // 20-column row per cell.
    return Raised{np.attr("vstack")(rt::make_list(cells, local_idx)).attr("T"), unique[0]};
}

// values followed by the mean of the values at the two ends of each edge:
// np.vstack (for points) or np.concatenate of values and
// (values[edges[:, 0]] + values[edges[:, 1]]) / 2.
py::object with_edge_means(py::handle np, py::handle values, py::handle edges, bool points) {
    // The native path needs float values (2D for points), a nonempty shape and int64 edge indices;
    // anything else uses the NumPy expression.
    const auto in = rt::intake(values, {rt::floats, points ? 2 : -1, false, rt::Access::shared, rt::Layout::rows});
    const auto ends = in && !in->shape().empty() ? rt::intake(edges, {rt::signed_ints, 2, false, rt::Access::shared})
                                                 : std::nullopt;
    if (ends && ends->itemsize() == 8) {
        const std::size_t n = in->shape()[0], count = ends->shape()[0];
        // columns is the number of values per row, 0 for an empty table; 10 points of 3
        // coordinates give 3.
        const std::size_t columns = n ? in->size() / n : 0;
        // The output has n + count rows and keeps the trailing dimensions.
        py::list shape = rt::make_list(n + count);
        for (std::size_t k = 1; k < in->shape().size(); ++k) shape.append(in->shape()[k]);
        // The means are in native byte order, and so is what NumPy stacks them with.
        py::object dtype = values.attr("dtype");
        dtype = np.attr("result_type")(dtype, dtype.attr("newbyteorder")("="));
        py::object out = np.attr("empty")(py::tuple(shape), "dtype"_a = dtype);
        const auto to = rt::intake(out, {rt::floats, -1, false, rt::Access::in_place});
        const auto* pairs = static_cast<const std::int64_t*>(ends->data());
        bool done = false;
        // The kernel runs only when output and input elements have the same width and a floating
        // type; otherwise done stays false.
        if (to && to->itemsize() == in->itemsize()) {
            const rt::Unlocked unlocked;
            auto& host = rt::interpreter_host();
            to->visit_in_place([&](auto* q) {
                using T = std::remove_pointer_t<decltype(q)>;
                if constexpr (std::is_floating_point_v<T>)
                    done = native::mesh::with_edge_means(in->rows(static_cast<const T*>(in->data())), n, columns,
                                                         pairs, count, q, host);
            });
        }
        if (done) return out;
    }
    const py::slice all{py::none(), py::none(), py::none()};
    // Each mean halves the sum of the values at the edge's two ends, e.g. 1.0 and 3.0 give 2.0.
    py::object means = (py::object(values[py::object(edges[py::make_tuple(all, 0)])]) +
                        py::object(values[py::object(edges[py::make_tuple(all, 1)])])) /
                       py::int_(2);
    // Points are 2D, so they use vstack; concatenate also takes 1D point data.
    return np.attr(points ? "vstack" : "concatenate")(rt::make_list(values, means));
}

}  // namespace

void force_cell_order(const rt::Env& env, py::handle self, py::handle order) {
    // Any order other than 2 fails like a Python assert.
    if (!rt::truth(rt::compare(order, py::int_(2), Py_EQ))) rt::failed_assertion();
    py::object cells = self.attr("cells");
    // Only a single block of type hexahedron is accepted; anything else raises ValueError.
    if (py::len(cells) != 1 || rt::truth(rt::compare(cells[py::int_(0)].attr("type"), py::str("hexahedron"), Py_NE)))
        throw py::value_error("Only works for one hex cell block");

    // Point data is extended too; what cannot be is refused before anything changes.
    py::object np = env.global("np");
    py::object point_data = self.attr("point_data");
    const py::str global_id("GLOBAL_ID");
    // Every point data entry is checked before any change: GLOBAL_ID is skipped, and a
    // non-floating array raises ValueError with the mesh left as it was.
    for (const auto& [name, values] : rt::items(point_data)) {
        if (rt::truth(rt::compare(name, global_id, Py_EQ))) continue;
        py::object dtype = np.attr("asarray")(values).attr("dtype");
        if (!rt::truth(np.attr("issubdtype")(dtype, np.attr("floating"))))
            throw py::value_error("Cannot extend point data " + py::repr(name).cast<std::string>() + " (" +
                                  py::str(dtype).cast<std::string>() +
                                  ") to the new points: only floating-point data and \"GLOBAL_ID\" are extended.");
    }

    py::object data = cells[py::int_(0)].attr("data");
    py::object points = self.attr("points");
    const std::size_t num_points = py::len(points);
    // The native result is tried first, then the NumPy version.
    auto raised = raise_native(np, data, num_points);
    if (!raised) raised = raise_generic(env, data, num_points);
    py::object new_points = with_edge_means(np, points, raised->unique_edges, true);
    py::dict new_point_data;
    for (const auto& [name, values] : rt::items(point_data)) {
        py::object array = np.attr("asarray")(values);
        if (rt::truth(rt::compare(name, global_id, Py_EQ))) {
            const std::size_t n = py::len(array);
            // GLOBAL_ID continues from n + 1 in its own dtype, so 8 ids and 12 new points give 9
            // to 20.
            py::object more = np.attr("arange")(n + 1, n + 1 + py::len(raised->unique_edges), "dtype"_a = array.attr("dtype"));
            new_point_data[name] = np.attr("concatenate")(rt::make_list(array, more));
        } else {
            // Other point data gets the edge means, in the same order as the new points.
            new_point_data[name] = with_edge_means(np, array, raised->unique_edges, false);
        }
    }

    // The single hexahedron20 block replaces the cell list.
    py::list new_cells = rt::make_list(env.global("meshio").attr("CellBlock")("hexahedron20", raised->hex20_cells));
    // Points, cells and every point data entry are applied in one commit.
    rt::Commit commit;
    commit.set_attr(self, "points", new_points);
    commit.set_attr(self, "cells", new_cells);
    for (const auto& [name, values] : new_point_data)
        commit.set_item(point_data, name, py::reinterpret_borrow<py::object>(values));
    commit.apply();
}

}  // namespace quorvex::mesh
