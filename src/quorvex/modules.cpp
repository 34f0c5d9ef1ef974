// The library's entry point and the modules it serves.
#include "modules.hpp"

#include "runtime/package.hpp"

namespace quorvex {
namespace {

// The table that init_package builds the package from: each entry gives a module name relative to
// quorvex (the empty name is quorvex itself), a flag set only on the three entries whose names
// other entries extend, and the function that runs that module's top-level statements.
const rt::ModuleEntry modules[] = {
    {"", true, package_top_level},
    {"__about__", false, about::top_level},
    {"_exceptions", false, exceptions::top_level},
    {"_common", false, common::top_level},
    {"_mesh", false, mesh::top_level},
    {"_boundary", false, boundary::top_level},
    {"_merge", false, merge::top_level},
    {"_submesh", false, submesh::top_level},
    {"_pyvista", false, pyvista::top_level},
    {"io", true, io::top_level},
    {"io._main", false, io_main::top_level},
    {"io.ansys", false, ansys::top_level},
    {"io.permas", false, permas::top_level},
    {"_cli", true, cli::top_level},
    {"_cli._main", false, cli_main::top_level},
    {"_cli._convert", false, cli_convert::top_level},
    {"_cli._ascii", false, cli_ascii::top_level},
    {"_cli._binary", false, cli_binary::top_level},
    {"_cli._compress", false, cli_compress::top_level},
    {"_cli._decompress", false, cli_decompress::top_level},
};

}  // namespace
}  // namespace quorvex

// The one exported symbol.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quorvex() {
    // Python's import system calls this when it loads the extension as quorvex; the package module
    // comes from init_package and the table above.
    return quorvex::rt::init_package("quorvex", quorvex::modules);
}
