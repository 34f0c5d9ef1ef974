// The two steps of every import statement, as the interpreter runs them,
// for module top levels and function bodies alike.
#pragma once

#include "runtime/python.hpp"

namespace quorvex::rt {

// The IMPORT_NAME step: __import__(name, globals, locals, fromlist, level),
// where `module`'s leading dots give the level of a relative import.
py::object import_name(py::handle globals, py::handle locals, const char* module, py::handle fromlist);

// The IMPORT_FROM step: an attribute of the module, else a sub-module that
// is already loaded, else the interpreter's ImportError.
py::object import_from(py::handle module, const char* name);

}  // namespace quorvex::rt
