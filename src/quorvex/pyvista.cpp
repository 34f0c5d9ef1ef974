// quorvex._pyvista: a mesh as a PyVista grid.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "native/vtk_cells.hpp"
#include "quorvex/modules.hpp"
#include "runtime/arrays.hpp"
#include "runtime/lock.hpp"

namespace quorvex::pyvista {

namespace {

// A block's connectivity, built by NumPy at once, or left to the native
// writer when the block is a plain array of integer indices.
struct Block {
    py::object cells;  // NumPy's result, if built
    py::object type, data, numnodes;
    std::size_t rows = 0;
    std::optional<rt::ArrayIn> indices;  // for the native writer
};

// A block that VTK would read past its cells or its points with has no
// grid: the error names its type and what is wrong.
[[noreturn]] void malformed(const Block& b, const std::string& what) {
    throw py::value_error("Cannot convert the " + rt::format(b.type).cast<std::string>() + " block: " + what + ".");
}

// The node count of the block's VTK type, where the table gives one.
std::optional<std::int64_t> node_count(const Block& b) {
    const auto n = py::int_(b.numnodes).cast<std::int64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
}

void check_width(py::handle np, const Block& b) {
    const auto nodes = node_count(b);
    const py::tuple shape = np.attr("shape")(b.data);
    if (!nodes || b.rows == 0 || shape.size() != 2) return;  // NumPy's stacking judges other shapes
    const auto width = shape[1].cast<std::int64_t>();
    if (width != *nodes)
        malformed(b, "its cells have " + std::to_string(width) + " point indices each, a " +
                         rt::format(b.type).cast<std::string>() + " has " + std::to_string(*nodes));
}

[[noreturn]] void out_of_range(const Block& b, py::handle index, std::size_t points) {
    malformed(b, "point index " + rt::format(index).cast<std::string>() + " is out of range for " +
                     std::to_string(points) + " points");
}

// np.ravel(np.hstack([np.full((len(c), 1), numnodes), c.data])), its
// indices checked on the result, which is the grid's own.
py::object numpy_cells(py::handle np, const Block& b, std::size_t points) {
    py::object counts = np.attr("full")(py::make_tuple(b.rows, 1), b.numnodes);
    py::object cells = np.attr("ravel")(np.attr("hstack")(rt::make_list(counts, b.data)));
    if (const auto nodes = node_count(b); nodes && b.rows > 0) {
        const py::slice all{py::none(), py::none(), py::none()}, indices{py::int_(1), py::none(), py::none()};
        py::object table = cells.attr("reshape")(b.rows, *nodes + 1)[py::make_tuple(all, indices)];
        py::object low = table.attr("min")(), high = table.attr("max")();
        if (!rt::truth(rt::compare(low, py::int_(0), Py_GE))) out_of_range(b, low, points);
        if (!rt::truth(rt::compare(high, py::int_(points), Py_LT))) out_of_range(b, high, points);
    }
    return cells;
}

bool integer_kind(py::handle dtype) {
    const char kind = dtype.attr("kind").cast<std::string>()[0];
    return kind == 'i' || kind == 'u';
}

// The indices for the native writer: an ndarray itself (a subclass may join
// differently) of integers, one row per cell, with an integer node count.
std::optional<rt::ArrayIn> native_indices(py::handle np, const Block& b) {
    if (!integer_kind(np.attr("asarray")(b.numnodes).attr("dtype"))) return std::nullopt;
    std::optional<rt::ArrayIn> in = rt::intake(b.data, {rt::ints, 2, false, rt::Access::shared, rt::Layout::rows});
    if (in && in->shape()[0] != b.rows) return std::nullopt;
    return in;
}

// Every block written into one int64 array, without the interpreter's lock.
py::object write_natively(py::handle np, const std::vector<Block>& blocks, std::size_t points) {
    std::size_t total = 0;
    std::vector<std::int64_t> counts;
    for (const Block& b : blocks) {
        total += b.indices->size() + b.rows;
        counts.push_back(py::int_(b.numnodes).cast<std::int64_t>());
    }
    py::object out = np.attr("empty")(total, "dtype"_a = np.attr("int64"));
    const rt::ArrayMemory target(out);
    std::int64_t* next = target.data<std::int64_t>();
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const rt::ArrayIn& in = *blocks[k].indices;
        std::optional<std::int64_t> outside;
        {
            const rt::Unlocked unlocked;
            in.visit([&](const auto* indices) {
                using T = std::remove_const_t<std::remove_pointer_t<decltype(indices)>>;
                // NumPy joins uint64 with int64 to float64, which is not written here.
                if constexpr (!std::is_same_v<T, std::uint64_t> && std::is_integral_v<T>)
                    outside = native::write_vtk_cells(in.rows(indices), in.shape()[0], in.shape()[1], counts[k],
                                                      points, next);
            });
        }
        if (outside) out_of_range(blocks[k], py::int_(*outside), points);
        next += in.size() + blocks[k].rows;
    }
    return out;
}

// np.concatenate of the blocks' connectivity; written natively when every
// block allows it and NumPy's result would be int64 (uint64 indices, for
// one, make it float64).
py::object connectivity(py::handle np, std::vector<Block>& blocks, std::size_t points) {
    bool native = !blocks.empty();
    py::object joined;
    for (const Block& b : blocks) {
        if (!(native = native && b.indices)) break;
        for (py::object dtype : {np.attr("asarray")(b.numnodes).attr("dtype"), b.data.attr("dtype")})
            joined = joined ? np.attr("result_type")(joined, dtype) : dtype;
    }
    if (native && joined.equal(np.attr("dtype")("int64"))) return write_natively(np, blocks, points);
    py::list cells;
    for (const Block& b : blocks) cells.append(b.cells ? b.cells : numpy_cells(np, b, points));
    return np.attr("concatenate")(cells);
}

// An array of per-cell values made of the blocks' parts; without cells, the
// empty float array that NumPy makes of an empty list.
template <class Join>
py::object per_cell(py::handle np, const py::list& parts, Join join) {
    return parts.empty() ? np.attr("array")(py::list()) : join();
}

// _vtk.VTK9: whether the VTK under PyVista is version 9 or later.  PyVista
// 0.43 and later, which all need VTK 9, dropped the flag and for a while its
// module; their VTK version answers the same question.
bool vtk9(const rt::Env& env, py::handle pyvista) {
    try {
        py::object vtk = env.from_import("pyvista", "_vtk");
        if (py::hasattr(vtk, "VTK9")) return rt::truth(vtk.attr("VTK9"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return py::object(pyvista.attr("vtk_version_info")[py::int_(0)]).cast<int>() >= 9;
}

py::object convert_to_pyvista_mesh(const rt::Env& env, py::handle mesh) {
    py::object pyvista = env.import("pyvista");
    py::object meshio_to_vtk_type = env.from_import("meshio._vtk_common", "meshio_to_vtk_type");
    py::object vtk_type_to_numnodes = env.from_import("meshio.vtk._vtk_42", "vtk_type_to_numnodes");
    const bool vtk_9 = vtk9(env, pyvista);
    py::object np = env.global("np");
    // The points are taken once: the cells are checked against these.
    py::object points = mesh.attr("points");
    const std::size_t num_points = py::len(points);

    std::vector<Block> blocks;
    py::list types, type_counts;  // of the blocks with cells
    py::list offsets;
    py::object next_offset = py::int_(0);
    py::object mesh_cells = mesh.attr("cells");
    for (py::handle c : mesh_cells) {
        Block b;
        b.type = c.attr("type");
        py::object vtk_type = meshio_to_vtk_type[b.type];
        b.numnodes = vtk_type_to_numnodes[vtk_type];
        b.data = c.attr("data");
        b.rows = py::len(c);
        check_width(np, b);
        b.indices = native_indices(np, b);
        if (!b.indices) b.cells = numpy_cells(np, b, num_points);
        if (b.rows > 0) {
            types.append(vtk_type);
            type_counts.append(b.rows);
        }
        if (!vtk_9) {
            py::object step = b.numnodes + py::int_(1);
            if (b.rows > 0) offsets.append(np.attr("arange")(b.rows) * step + next_offset);
            next_offset = next_offset + py::int_(b.rows) * step;
        }
        blocks.push_back(std::move(b));
    }

    py::dict cell_data;
    py::object cell_items = mesh.attr("cell_data").attr("items")();
    for (py::handle item : cell_items)
        cell_data[item[py::int_(0)]] = np.attr("concatenate")(item[py::int_(1)]);

    if (py::object(points.attr("shape")[py::int_(1)]).equal(py::int_(2)))
        points = np.attr("hstack")(rt::make_list(points, np.attr("zeros")(py::make_tuple(py::len(points), 1))));

    const auto as_float64 = [&](py::handle values) { return np.attr("array")(values, "dtype"_a = np.attr("float64")); };
    py::object offset = vtk_9 ? py::object() : per_cell(np, offsets, [&] { return np.attr("concatenate")(offsets); });
    py::object cells = connectivity(np, blocks, num_points);
    py::object cell_types = per_cell(np, types, [&] { return np.attr("repeat")(np.attr("array")(types), type_counts); });
    py::object grid = vtk_9 ? pyvista.attr("UnstructuredGrid")(cells, cell_types, as_float64(points))
                            : pyvista.attr("UnstructuredGrid")(offset, cells, cell_types, as_float64(points));

    py::dict point_data;
    py::object point_items = mesh.attr("point_data").attr("items")();
    for (py::handle item : point_items)
        point_data[item[py::int_(0)]] = as_float64(item[py::int_(1)]);
    grid.attr("point_data").attr("update")(point_data);
    grid.attr("cell_data").attr("update")(cell_data);
    grid.attr("_post_file_load_processing")();
    return grid;
}

}  // namespace

void top_level(rt::Scope& s) {
    s.import_as("numpy", "np");
    s.from_import("._mesh", {"Mesh"});
    s.def<convert_to_pyvista_mesh>("convert_to_pyvista_mesh(mesh: Mesh)",
                                   "Convert a ``quorvex`` mesh instance to a PyVista mesh.");
}

}  // namespace quorvex::pyvista
