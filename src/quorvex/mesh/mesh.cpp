// quorvex._mesh: the Mesh class.
#include "quorvex/mesh/members.hpp"
#include "quorvex/modules.hpp"

namespace quorvex::mesh {

namespace {

constexpr const char* topological_dim_doc =
    "Get the topological dimension of the mesh, e.g., 2 for triangular\n"
    "        meshes (even if they are in 3D).\n"
    "        ";

}  // namespace

void top_level(rt::Scope& s) {
    s.future_annotations();
    s.from_import("typing", {"Callable"});
    s.import("meshio");
    s.import("npx");
    s.import_as("numpy", "np");
    s.from_import("numpy.typing", {"ArrayLike"});

    rt::ClassBuilder mesh(s, "Mesh", py::make_tuple(s["meshio"].attr("Mesh")), "Fundamental Quorvex entity, a mesh.");
    mesh.def_with_class_cell<init>("__init__(self, *args, **kwargs)");
    mesh.property<topological_dim>("topological_dim(self) -> int", topological_dim_doc);
    mesh.def<summary>("__repr__(self) -> str");
    mesh.finish();
}

}  // namespace quorvex::mesh
