// quorvex.io: the file formats, registered with meshio as they load.
#include "quorvex/modules.hpp"

namespace quorvex::io {

void top_level(rt::Scope& s) {
    s.from_import(".", {"ansys", "permas"});
    s.from_import("._main", {"read"});
    s.assign("__all__", [] { return rt::make_list("read", "ansys", "permas"); });
}

}  // namespace quorvex::io
