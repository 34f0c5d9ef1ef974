// quorvex._exceptions: the errors of the format readers and writers.
#include "modules.hpp"

namespace quorvex::exceptions {

void top_level(rt::Scope& s) {
    rt::ClassBuilder(s, "ReadError", py::make_tuple(s["Exception"]), nullptr).finish();
    rt::ClassBuilder(s, "WriteError", py::make_tuple(s["Exception"]), nullptr).finish();
}

}  // namespace quorvex::exceptions
