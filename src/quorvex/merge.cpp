// quorvex._merge: several meshes joined into one.
#include "modules.hpp"

namespace quorvex::merge {

namespace {

constexpr const char* merge_meshes_doc =
    "Merge a list of inpiut meshes into one mesh.\n"
    "\n"
    "    :param meshes: input meshes\n"
    "    ";

// `count` Nones, the entries of blocks that have no data of a name.
py::list nones(Py_ssize_t count) {
    py::list list(count);
    for (Py_ssize_t i = 0; i < count; ++i) list[i] = py::none();
    return list;
}

py::object merge_meshes(const rt::Env& env, py::handle meshes) {
    py::list out_points;
    py::list out_cells;
    py::dict out_cell_data;
    py::object n = py::int_(0);
    py::object cell_block = env.global("CellBlock");
    Py_ssize_t blocks_before = 0;
    for (py::handle mesh : meshes) {
        py::object points = mesh.attr("points");
        out_points.append(points);
        py::object cells = mesh.attr("cells");
        for (py::handle block : cells) out_cells.append(cell_block(block.attr("type"), py::object(block.attr("data")) + n));
        n = n + py::int_(py::len(points));

        // Every name's list keeps one entry per merged block, so that the
        // entries still line up with the blocks when some meshes lack a name.
        const Py_ssize_t blocks = static_cast<Py_ssize_t>(py::len(cells));
        py::object cell_data = mesh.attr("cell_data");
        for (py::handle item : cell_data.attr("items")()) {
            py::object name = item[py::int_(0)];
            if (!rt::contains(out_cell_data, name)) out_cell_data[name] = nones(blocks_before);
            out_cell_data[name].attr("extend")(item[py::int_(1)]);
        }
        for (const auto& [name, list] : out_cell_data)
            if (!rt::contains(cell_data, name)) list.attr("extend")(nones(blocks));
        blocks_before += blocks;
    }
    py::object merged = env.global("Mesh")(env.global("np").attr("vstack")(out_points), out_cells);
    // Set after construction: the constructor's conversion would turn each
    // None entry into an array that has no length.
    merged.attr("cell_data") = out_cell_data;
    return merged;
}

}  // namespace

void top_level(rt::Scope& s) {
    s.future_annotations();
    s.import_as("numpy", "np");
    s.from_import("meshio", {"CellBlock"});
    s.from_import("._mesh", {"Mesh"});
    s.def<merge_meshes>("merge_meshes(meshes: list[Mesh]) -> Mesh", merge_meshes_doc);
}

}  // namespace quorvex::merge
