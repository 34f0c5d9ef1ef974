// quorvex._boundary: the boundary of a mesh as a mesh of its own.
#include "modules.hpp"

namespace quorvex::boundary {

namespace {

constexpr const char* extract_boundary_mesh_doc =
    "Extract boundary mesh, e.g., for an input tetrahedral mesh return the\n"
    "    triangular mesh of boundary facets.\n"
    "\n"
    "    :param mesh: input mesh\n"
    "    ";

py::object extract_boundary_mesh(py::handle original) {
    py::object mesh = original.attr("copy")();
    // Both predicates read the copy's dimension while remove_cells still
    // holds all of its blocks, so it is the highest dimension of the input.
    py::cpp_function lower_dimension([mesh](py::handle block) -> bool {
        return block.attr("dim") < mesh.attr("topological_dim");
    });
    py::cpp_function not_facet([mesh](py::handle block) -> bool {
        const py::object facet_dim = py::object(mesh.attr("topological_dim")) - py::int_(1);
        return py::object(block.attr("dim")).not_equal(facet_dim);
    });
    mesh.attr("remove_cells")(lower_dimension);
    mesh.attr("add_boundary_cells")();
    mesh.attr("remove_cells")(not_facet);
    mesh.attr("remove_orphaned_points")();
    return mesh;
}

}  // namespace

void top_level(rt::Scope& s) {
    s.from_import("._mesh", {"Mesh"});
    s.def<extract_boundary_mesh>("extract_boundary_mesh(mesh: Mesh) -> Mesh", extract_boundary_mesh_doc);
}

}  // namespace quorvex::boundary
