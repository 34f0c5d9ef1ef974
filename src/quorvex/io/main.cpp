// quorvex.io._main: the read entry.
#include "quorvex/modules.hpp"

namespace quorvex::io_main {

namespace {

// Calls meshio's read with the same arguments, then rebinds the result's __class__ to the imported
// Mesh, so the returned object is an instance of it.
py::object read(const rt::Env& env, py::args args, py::kwargs kwargs) {
    py::object mesh = env.global("meshio").attr("read")(*args, **kwargs);
    mesh.attr("__class__") = env.global("Mesh");
    return mesh;
}

}  // namespace

void top_level(rt::Scope& s) {
    s.import("meshio");
    s.from_import(".._mesh", {"Mesh"});
    s.def<read>("read(*args, **kwargs) -> Mesh", "Read mesh from a given filename.");
}

}  // namespace quorvex::io_main
