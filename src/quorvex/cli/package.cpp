// quorvex._cli: the command-line tool.
#include "quorvex/modules.hpp"

namespace quorvex::cli {

void top_level(rt::Scope& s) {
    s.from_import("._main", {"main"});
    s.assign("__all__", [] { return rt::make_list("main"); });
}

}  // namespace quorvex::cli
