// quorvex._mesh: the Mesh class.
#include "quorvex/mesh/members.hpp"
#include "quorvex/modules.hpp"

namespace quorvex::mesh {

namespace {

constexpr const char* topological_dim_doc =
    "Get the topological dimension of the mesh, e.g., 2 for triangular\n"
    "        meshes (even if they are in 3D).\n"
    "        ";

constexpr const char* show_doc =
    "Show the mesh. Optional parameters:\n"
    "\n"
    "        :param bool show_edges: Show cell edges.\n"
    "        :param bool add_bounding_box: Show bounding box.\n"
    "        :param bool show_axes: Show miniature orientation axes.\n"
    "        :param bool show_grid: Show a 3D grid.\n"
    "        :param str background_color: Background color.\n"
    "        :param str face_color: Cell face color.\n"
    "        :param str edge_color: Edge color.\n"
    "        :param font_color: Font color.\n"
    "        ";

constexpr const char* savefig_doc =
    "Save a screenshot of the mesh. Same arguments as `show()`.\n"
    "\n"
    "        :param str filename: Output image filename.\n"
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
    mesh.def<plot>(
        "_plot(self, show_edges: bool = True, add_bounding_box: bool = False, show_axes: bool = True, "
        "show_grid: bool = False, background_color: str = \"#cccccc\", face_color: str = \"#f6b068\", "
        "edge_color: str = \"black\", font_color: str = \"black\", off_screen: bool = False)");
    mesh.def<show>("show(self, *args, **kwargs) -> None", show_doc);
    mesh.def<savefig>("savefig(self, filename: str, *args, **kwargs) -> None", savefig_doc);
    mesh.finish();
}

}  // namespace quorvex::mesh
