// Calls with the argument forms of the interpreter's call expressions.
#pragma once

#include "runtime/python.hpp"

namespace quorvex::rt {

// callable(*args, name=value, **kwargs): the keyword first, then those of
// `kwargs`.  A name that `kwargs` holds as well fails with the interpreter's
// own TypeError, before `callable` runs.
py::object call_with_keyword(py::handle callable, py::handle args, const char* name, py::handle value,
                             py::handle kwargs);

}  // namespace quorvex::rt
