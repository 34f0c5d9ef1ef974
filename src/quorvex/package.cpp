// quorvex: the package's own statements.
#include "modules.hpp"

namespace quorvex {

// Imports the public names from meshio and the package's modules, then sets __all__ to exactly
// those ten names, so a star import of quorvex takes these and nothing else.
void package_top_level(rt::Scope& s) {
    s.from_import("meshio", {"write"});
    s.from_import(".", {"io"});
    s.from_import(".__about__", {"__version__"});
    s.from_import("._boundary", {"extract_boundary_mesh"});
    s.from_import("._merge", {"merge_meshes"});
    s.from_import("._mesh", {"Mesh"});
    s.from_import("._submesh", {"extract_submesh", "split_cell_sets", "zone_point_selection"});
    s.from_import(".io", {"read"});
    s.assign("__all__", [] {
        return rt::make_list("extract_boundary_mesh", "merge_meshes", "split_cell_sets", "zone_point_selection",
                             "extract_submesh", "io", "read", "write", "Mesh", "__version__");
    });
}

}  // namespace quorvex
