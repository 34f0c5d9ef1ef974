// quorvex.io: the file formats.
#include "quorvex/modules.hpp"

namespace quorvex::io {

void top_level(rt::Scope& s) { s.from_import(".", {"ansys"}); }

}  // namespace quorvex::io
