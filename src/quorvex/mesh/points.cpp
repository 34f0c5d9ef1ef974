// deduplicate_points and prune_z_0.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "native/mesh/indices.hpp"
#include "native/mesh/unique.hpp"
#include "quorvex/mesh/members.hpp"
#include "quorvex/mesh/support.hpp"
#include "runtime/arrays.hpp"
#include "runtime/commit.hpp"
#include "runtime/lock.hpp"

namespace quorvex::mesh {

namespace {

// What npx.unique(points, tol=tol, axis=0, return_index=True,
// return_inverse=True) returns.  The native path gathers the distinct
// points from `in` only when asked (distinct_points), once `inv` has gone.
struct Unique {
    py::object points, idx, inv;
    std::optional<rt::ArrayIn> in;
};

// How npx compares values under a tolerance: scaled by 1 / tol (0 for an
// infinite one, which merges every point) and cut to integers, or as they
// are for tol 0.
struct Scale {
    bool scaled;
    double factor;
};

// The Scale of a tolerance that the kernel takes as npx does: a float or a
// small int, not negative nor NaN; nothing for any other.
std::optional<Scale> scale_of(py::handle tol) {
    double t;
    if (PyFloat_CheckExact(tol.ptr())) {
        t = PyFloat_AS_DOUBLE(tol.ptr());
    } else if (PyLong_CheckExact(tol.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(tol.ptr(), &overflow);
        if (overflow || v > (1LL << 53) || v < -(1LL << 53)) return std::nullopt;
        t = static_cast<double>(v);
    } else {
        return std::nullopt;
    }
    if (!(t >= 0.0)) return std::nullopt;
    if (t == 0.0) return Scale{false, 0.0};
    return Scale{true, 1.0 / t};
}

std::optional<Unique> unique_native(py::handle np, py::handle points, py::handle tol) {
    const auto scale = scale_of(tol);
    // The kernel reads each coordinate once, into keys of its own.
    auto in = scale ? rt::intake(points, {rt::floats, 2, false, rt::Access::shared, rt::Layout::rows}) : std::nullopt;
    // npx scales float32 values in float32; the kernel scales in double only.
    if (!in || in->shape()[1] == 0 || (scale->scaled && in->itemsize() != 8)) return std::nullopt;
    const std::size_t n = in->shape()[0], columns = in->shape()[1];

    py::object inv = np.attr("empty")(n, "dtype"_a = np.attr("intp"));
    std::vector<std::int64_t> first;
    bool done = false;
    {
        const rt::ArrayMemory inverse(inv);
        const rt::Unlocked unlocked;
        in->visit([&](const auto* p) {
            using T = std::remove_const_t<std::remove_pointer_t<decltype(p)>>;
            auto& host = rt::interpreter_host();
            if constexpr (std::is_same_v<T, double>) {
                if (scale->scaled) {
                    done = native::mesh::unique_rows(native::mesh::ScaledKeys{in->rows(p), scale->factor}, n, columns,
                                                     first, inverse.data<std::int64_t>(), host);
                    return;
                }
            }
            if constexpr (std::is_floating_point_v<T>)
                done = native::mesh::unique_rows(native::mesh::ValueKeys<T>{in->rows(p)}, n, columns, first,
                                                 inverse.data<std::int64_t>(), host);
        });
    }
    if (!done) return std::nullopt;
    py::object idx = np.attr("empty")(first.size(), "dtype"_a = np.attr("intp"));
    {
        const rt::ArrayMemory memory(idx);
        if (!first.empty()) std::memcpy(memory.data<std::int64_t>(), first.data(), first.size() * sizeof first[0]);
    }
    return Unique{{}, idx, inv, std::move(in)};
}

// points[idx], of the points that unique_native read.
py::object distinct_points(py::handle np, py::handle points, Unique& unique) {
    if (unique.points) return unique.points;
    // NumPy keeps a byte order that is not the machine's.
    py::object dtype = points.attr("dtype");
    if (!dtype.attr("isnative").cast<bool>()) return points[unique.idx];
    const std::size_t count = py::len(unique.idx), columns = unique.in->shape()[1];
    py::object out = np.attr("empty")(py::make_tuple(count, columns), "dtype"_a = dtype);
    {
        const rt::ArrayMemory memory(out), rows(unique.idx, false);
        const rt::Unlocked unlocked;
        unique.in->visit([&](const auto* p) {
            using T = std::remove_const_t<std::remove_pointer_t<decltype(p)>>;
            native::mesh::gather_rows(unique.in->rows(p), columns, rows.data<std::int64_t>(), count,
                                      memory.data<T>());
        });
    }
    return out;
}

}  // namespace

py::object deduplicate_points(const rt::Env& env, py::handle self, py::handle tol) {
    py::object np = env.global("np");
    py::object points = self.attr("points");
    const py::int_ num_points_before(py::len(points));
    auto unique = unique_native(np, points, tol);
    if (!unique) {
        const auto values = unpack(env.global("npx").attr("unique")(points, "tol"_a = tol, "axis"_a = 0,
                                                                     "return_index"_a = true,
                                                                     "return_inverse"_a = true),
                                   3);
        unique = Unique{values[0], values[1], values[2], std::nullopt};
    }
    // The new points come last, when what only the cells and sets needed has
    // gone, to hold less at once.
    py::object cell_block_type = env.global("meshio").attr("CellBlock");
    py::list cells;
    for (py::handle cell_block : self.attr("cells"))
        cells.append(cell_block_type(cell_block.attr("type"), take(np, unique->inv, cell_block.attr("data"))));
    py::object point_data = self.attr("point_data");
    std::vector<std::pair<py::object, py::object>> new_point_data;
    for (const auto& [name, values] : rt::items(point_data)) new_point_data.emplace_back(name, values[unique->idx]);
    py::object point_sets = self.attr("point_sets");
    std::vector<std::pair<py::object, py::object>> new_point_sets;
    for (const auto& [name, members] : rt::items(point_sets))
        new_point_sets.emplace_back(name, take(np, unique->inv, members));
    unique->inv = py::none();
    py::object new_points = distinct_points(np, points, *unique);
    unique.reset();
    py::object num_removed_points = num_points_before - py::int_(py::len(new_points));

    rt::Commit commit;
    commit.set_attr(self, "points", new_points);
    commit.set_attr(self, "cells", cells);
    for (const auto& [name, values] : new_point_data) commit.set_item(point_data, name, values);
    for (const auto& [name, members] : new_point_sets) commit.set_item(point_sets, name, members);
    commit.apply();
    return num_removed_points;
}

void prune_z_0(const rt::Env& env, py::handle self, py::handle tol) {
    py::object points = self.attr("points");
    py::object shape = points.attr("shape");
    if (rt::truth(rt::compare(shape[py::int_(0)], py::int_(0), Py_EQ))) return;
    if (!rt::truth(rt::compare(shape[py::int_(1)], py::int_(3), Py_EQ))) return;
    py::object np = env.global("np");
    const py::slice all{py::none(), py::none(), py::none()};
    py::object z = points[py::make_tuple(all, 2)];
    if (rt::truth(np.attr("all")(rt::compare(np.attr("abs")(z), tol, Py_LT)))) {
        rt::Commit commit;
        commit.set_attr(self, "points", points[py::make_tuple(all, py::slice(py::none(), py::int_(2), py::none()))]);
        commit.apply();
    }
}

}  // namespace quorvex::mesh
