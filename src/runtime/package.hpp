// The package and the modules the one library serves.
//
// The library's initialisation function creates the package module and runs
// its top level; a finder and loader of the library's own serve every other
// module of the table under its dotted name, each at its first import.
#pragma once

#include <cstddef>

#include "runtime/scope.hpp"

namespace quorvex::rt {

struct ModuleEntry {
    const char* name;  // dotted, relative to the package; "" is the package itself
    bool is_package;
    void (*top_level)(Scope&);
};

// The body of PyInit_<package>: returns the package module, or null with
// the error set after taking the module out of sys.modules again.  The
// package is named by the interpreter's package context, else `default_name`.
PyObject* init_package(const char* default_name, const ModuleEntry* table, std::size_t size) noexcept;

template <std::size_t N>
PyObject* init_package(const char* default_name, const ModuleEntry (&table)[N]) noexcept {
    return init_package(default_name, table, N);
}

}  // namespace quorvex::rt
