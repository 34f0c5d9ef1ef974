// Errors at the border between C++ and the interpreter.
//
// C++ code raises Python exceptions by throwing py::error_already_set; the
// border (function calls, module top levels) turns whatever is thrown back
// into the interpreter's error indicator.
#pragma once

#include <string_view>

#include "runtime/python.hpp"

namespace quorvex::rt {

// Raises `type(*args)`, as the statement `raise type(*args)` would.
template <class... Args>
[[noreturn]] void raise(py::handle type, Args&&... args) {
    py::object exc = type(std::forward<Args>(args)...);
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// Raises `type(*args)` while `handled` is being handled, as a raise inside
// an `except` block would: `handled` becomes its context.
template <class... Args>
[[noreturn]] void raise_in_handler(py::error_already_set& handled, py::handle type, Args&&... args);

// Raises a bare AssertionError, as a failed `assert` statement does.
[[noreturn]] void failed_assertion();

// Raises the interpreter's error for a failed decoding of `bytes` as UTF-8;
// takes the interpreter's lock for it if needed.
[[noreturn]] void raise_decode_error(std::string_view bytes);

// Runs `cleanup` on the way out of a scope, an error's way included: the
// error that is set stays what it was, and what `cleanup` raises is dropped.
template <class Cleanup>
void quietly(Cleanup&& cleanup) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        cleanup();
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

// Sets the interpreter's error indicator from the C++ exception in flight.
void set_error_from_current_exception() noexcept;

// Adds a traceback entry for `function` in `file` at `line` to the error
// that is set, as a frame of interpreted code would on the way out.
void add_traceback(const char* file, const char* function, int line, PyObject* globals) noexcept;

// --- implementation -------------------------------------------------------

void set_handled_and_raise(py::error_already_set& handled, py::handle type, py::handle exc) noexcept;

template <class... Args>
[[noreturn]] void raise_in_handler(py::error_already_set& handled, py::handle type, Args&&... args) {
    py::object exc = type(std::forward<Args>(args)...);
    set_handled_and_raise(handled, type, exc);
    throw py::error_already_set();
}

}  // namespace quorvex::rt
