// quorvex._mesh: the Mesh class.
#include "quorvex/mesh/members.hpp"
#include "quorvex/modules.hpp"

namespace quorvex::mesh {

namespace {

// Each docstring keeps eight spaces after every newline and ends with an indent, the layout of a
// docstring written inside a class method.
constexpr const char* deduplicate_points_doc =
    "Deduplicate points. Points with coordinate values closer than `tol`\n"
    "        are considered equal.\n"
    "\n"
    "        This method takes care of the respective numbering in `point_data` and\n"
    "        `cells`.\n"
    "\n"
    "        :param tol: Tolerance.\n"
    "        ";

constexpr const char* topological_dim_doc =
    "Get the topological dimension of the mesh, e.g., 2 for triangular\n"
    "        meshes (even if they are in 3D).\n"
    "        ";

constexpr const char* prune_z_0_doc =
    "Remove third (z) component of points if it is 0 everywhere (up to a\n"
    "        tolerance).\n"
    "\n"
    "        :param tol: Tolerance. Values lower than this will be considered 0.\n"
    "        ";

constexpr const char* remove_points_doc =
    "Remove some points.\n"
    "\n"
    "        :param mask: A Boolean or int list/array. If Boolean, it must be of the\n"
    "                     same length as the number of points. Where `True`, the\n"
    "                     point is removed. If `int`, it specifies the point indices\n"
    "                     that will be removed.\n"
    "        ";

constexpr const char* remove_cells_doc =
    "Remove cells according to selection input mask.\n"
    "\n"
    "        :param mask: Can be a list of Booleans corresponding to the list of\n"
    "                     cell blocks, or a list of Boolean, arrays or a function\n"
    "                     that, given a cell block, returns a Boolean or a list of\n"
    "                     Booleans. Where `True`, the cell is removed.\n"
    "\n"
    "        :param invert_mask: Inverts True/False in the mask.\n"
    "        ";

constexpr const char* force_cell_order_doc =
    "Forces the cell order across all cells. Can be used to make\n"
    "        quadratic cells linear or linear cells quadratic.\n"
    "\n"
    "        :param order: Target cell order.\n"
    "        ";

constexpr const char* add_outer_normals_doc =
    "For all boundary cells, add vector data `\"outer normals\"`. As other\n"
    "        cell data, this can be accessed via `mesh.cell_data[\"outer normals\"]`.\n"
    "        ";

constexpr const char* add_boundary_cells_doc =
    "Add boundary cells. For example, add triangular facets in a\n"
    "        tetrahedral mesh.\n"
    "        ";

}  // namespace

// Runs the module's top-level statements: postponed annotations, then the imports whose names
// (meshio, npx, np) the members look up through env.global, then the class.
void top_level(rt::Scope& s) {
    s.future_annotations();
    s.from_import("typing", {"Callable"});
    s.import("meshio");
    s.import("npx");
    s.import_as("numpy", "np");
    s.from_import("numpy.typing", {"ArrayLike"});

    // meshio must already be imported, since the base class is read from the scope; Mesh
    // subclasses meshio.Mesh and carries the given docstring.
    rt::ClassBuilder mesh(s, "Mesh", py::make_tuple(s["meshio"].attr("Mesh")), "Fundamental Quorvex entity, a mesh.");
    // __init__ receives the class cell, which init passes to super() to reach meshio's
    // constructor.
    mesh.def_with_class_cell<init>("__init__(self, *args, **kwargs)");
    // Each signature string gives the name, parameters and annotations seen from Python, paired
    // with a C++ function and a docstring.
    mesh.def<deduplicate_points>("deduplicate_points(self, tol: float) -> int", deduplicate_points_doc);
    // topological_dim is a property, so it is read without a call.
    mesh.property<topological_dim>("topological_dim(self) -> int", topological_dim_doc);
    // tol defaults to 1e-13 through the signature, so prune_z_0 receives a value even when the
    // caller omits it.
    mesh.def<prune_z_0>("prune_z_0(self, tol: float = 1e-13) -> None", prune_z_0_doc);
    mesh.def<remove_orphaned_points>("remove_orphaned_points(self) -> None",
                                     "Remove nodes which don't belong to any cell.");
    mesh.def<remove_points>("remove_points(self, mask: ArrayLike) -> None", remove_points_doc);
    // mask may be a list or a callable on a meshio.CellBlock; invert_mask defaults to False.
    mesh.def<remove_cells>(
        "remove_cells(self, mask: list[bool | ArrayLike] | Callable[[meshio.CellBlock], bool | ArrayLike], "
        "invert_mask: bool = False) -> None",
        remove_cells_doc);
    mesh.def<force_cell_order>("force_cell_order(self, order: int) -> None", force_cell_order_doc);
    // summary serves as __repr__, so repr() and the interactive echo show the text summary.
    mesh.def<summary>("__repr__(self) -> str");
    mesh.def<add_outer_normals>("add_outer_normals(self) -> None", add_outer_normals_doc);
    mesh.def<add_boundary_cells>("add_boundary_cells(self) -> None", add_boundary_cells_doc);
    // Called after every member has been added.
    mesh.finish();
}

}  // namespace quorvex::mesh
