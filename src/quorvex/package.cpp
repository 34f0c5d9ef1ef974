// quorvex: the package's own statements.
#include "modules.hpp"

namespace quorvex {

void package_top_level(rt::Scope& s) {
    s.from_import("meshio", {"write"});
    s.from_import(".", {"io"});
    s.from_import(".__about__", {"__version__"});
    s.from_import("._mesh", {"Mesh"});
    s.from_import(".io", {"read"});
    s.assign("__all__", [] { return rt::make_list("io", "read", "write", "Mesh", "__version__"); });
}

}  // namespace quorvex
