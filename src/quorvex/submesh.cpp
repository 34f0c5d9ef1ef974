// quorvex._submesh: sub-meshes, the split by cell sets, and zone point
// selection.
#include "modules.hpp"

namespace quorvex::submesh {

namespace {

// The continuation lines and the closing line keep their four-space indent, as a docstring written
// inside an indented Python function body would.
constexpr const char* extract_submesh_doc =
    "From a given input mesh, extract a submesh according to the input point\n"
    "    and cell masks.\n"
    "\n"
    "    :param mesh: input mesh\n"
    "    :param point_mask: Optional point mask. If not given, `cell_mask` must be present.\n"
    "    :param cell_mask: Optional cell mask. If not given, `point_mask` must be present.\n"
    "    ";

constexpr const char* zone_point_selection_doc =
    "Select all points which are part of a target_zone, but not part of any\n"
    "    other zone.\n"
    "    ";

// Works on a copy, so the caller's mesh is unchanged. With either mask, the items marked True are
// the ones kept: the point mask is inverted before remove_points, and the cell mask is passed with
// invert_mask.
py::object extract_submesh(const rt::Env& env, py::handle mesh, py::handle point_mask, py::handle cell_mask) {
    // Equal None-ness covers both faults: neither mask given, or both given.
    if (point_mask.is_none() == cell_mask.is_none())
        rt::raise(env.global("ValueError"), "Exactly one of point_mask and cell_mask must be specified.");
    py::object new_mesh = mesh.attr("copy")();
    // np.asarray lets ~ invert a plain list of Booleans, which ~ on a list itself would reject.
    if (cell_mask.is_none())
        new_mesh.attr("remove_points")(~env.global("np").attr("asarray")(point_mask));
    else
        new_mesh.attr("remove_cells")(cell_mask, "invert_mask"_a = true);
    return new_mesh;
}

// The cell-set operations read the sets as indices into a single block.
void require_one_hexahedron_block(const rt::Env& env, py::handle mesh) {
    // Any number of blocks other than one, or a single block of another type, is refused before
    // any set is read.
    py::object cells = mesh.attr("cells");
    if (py::len(cells) != 1 || py::object(cells[py::int_(0)].attr("type")).not_equal(py::str("hexahedron")))
        rt::raise(env.global("ValueError"), "Only works for one hex cell block");
}

// Returns one mesh per cell set, keyed by the text after the first ':' of the set's name, or by
// the whole name without one. For example, "zone:inlet" gives "inlet" and "a:b:c" gives "b". Two
// sets that give the same key leave only the later mesh.
py::object split_cell_sets(const rt::Env& env, py::handle mesh, py::handle store_orig_node_ids_as,
                           py::handle orig_node_ids_dtype) {
    require_one_hexahedron_block(env, mesh);
    py::object np = env.global("np");
    py::dict subdomain_meshes;
    for (py::handle item : mesh.attr("cell_sets").attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object cell_idx = item[py::int_(1)];
        py::object parts = key.attr("split")(":");
        py::object name = py::len(parts) > 1 ? py::object(parts[py::int_(1)]) : key;

        py::object c = mesh.attr("cells")[py::int_(0)];
        // Each set must hold exactly one entry, the cell indices into the single block.
        if (py::len(cell_idx) != 1) rt::failed_assertion();
        py::object cc = cell_idx[py::int_(0)];
        py::object data = c.attr("data");
        py::object flat = data[cc].attr("flatten")();
        // Numbers the set's points compactly. For example, cells [[7,3],[3,9]] flatten to
        // [7,3,3,9]; unique gives [3,7,9], and inverse gives [1,0,0,2], which reshapes to
        // [[1,0],[0,2]].
        py::object unique = np.attr("unique")(flat, "return_index"_a = true, "return_inverse"_a = true);
        py::object unique_point_ids = unique[py::int_(0)];
        // flat at each value's first position is the original number of each new point, in new
        // order.
        py::object original_point_indices = flat[unique[py::int_(1)]];
        py::object reindexed_cells = unique[py::int_(2)].attr("reshape")(
            py::make_tuple(py::len(cc), data.attr("shape")[py::int_(1)]));
        // The points are taken in ascending old number, the same order the inverse numbering uses.
        py::object points = mesh.attr("points")[unique_point_ids];
        py::object cell_block = env.global("CellBlock")(c.attr("type"), reindexed_cells);

        py::dict point_data;
        if (!store_orig_node_ids_as.is_none()) {
            // The name must be a str; the original numbers are converted with astype to the
            // requested dtype.
            if (!py::isinstance(store_orig_node_ids_as, env.global("str"))) rt::failed_assertion();
            point_data[store_orig_node_ids_as] = original_point_indices.attr("astype")(orig_node_ids_dtype);
        }
        // The new mesh carries only points, the one block and the optional original numbers; no
        // cell data or sets are copied.
        subdomain_meshes[name] = env.global("Mesh")(points, rt::make_list(cell_block), "point_data"_a = point_data);
    }
    return subdomain_meshes;
}

// First marks every point of a cell in a target zone, then clears every point used by any other
// set. The clearing must come second: a point shared by a target zone and another zone ends up
// False.
py::object zone_point_selection(const rt::Env& env, py::handle mesh, py::handle target_zones) {
    require_one_hexahedron_block(env, mesh);
    for (py::handle target_zone : target_zones) {
        // Every name is checked before the mask is built, so a missing zone raises before any work
        // is done.
        if (!rt::contains(mesh.attr("cell_sets"), target_zone)) {
            rt::raise(env.global("ValueError"), py::str("Target zone ") + rt::format(target_zone) + py::str(" not in cell_sets."));
        }
    }
    py::object cells = mesh.attr("cells")[py::int_(0)].attr("data");
    py::object is_in_target_zone =
        env.global("np").attr("zeros")(py::len(mesh.attr("points")), "dtype"_a = env.global("bool"));
    for (py::handle target_zone : target_zones)
        is_in_target_zone[cells[mesh.attr("cell_sets")[target_zone][py::int_(0)]]] = py::bool_(true);
    for (py::handle item : mesh.attr("cell_sets").attr("items")()) {
        if (rt::contains(target_zones, item[py::int_(0)])) continue;
        is_in_target_zone[cells[item[py::int_(1)][py::int_(0)]]] = py::bool_(false);
    }
    return is_in_target_zone;
}

}  // namespace

void top_level(rt::Scope& s) {
    s.future_annotations();
    s.from_import("typing", {"Callable"});
    s.import_as("numpy", "np");
    s.from_import("meshio", {"CellBlock"});
    s.from_import("numpy.typing", {"ArrayLike"});
    s.from_import("._mesh", {"Mesh"});
    s.def<extract_submesh>(
        "extract_submesh(mesh: Mesh, point_mask: ArrayLike | None = None, "
        "cell_mask: list[bool | ArrayLike] | Callable[[CellBlock], bool | ArrayLike] | None = None) -> Mesh",
        extract_submesh_doc);
    s.def<split_cell_sets>(
        "split_cell_sets(mesh: Mesh, store_orig_node_ids_as: str | None = None, orig_node_ids_dtype=np.int64) "
        "-> dict[str, Mesh]");
    // zone_point_selection and extract_submesh take their docstrings from the constants above;
    // split_cell_sets is registered without one.
    s.def<zone_point_selection>("zone_point_selection(mesh: Mesh, target_zones: list[str]) -> np.ndarray",
                                zone_point_selection_doc);
}

}  // namespace quorvex::submesh
