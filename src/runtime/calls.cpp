/*
 * Calls a Python callable as `f(*a, name=v, **k)` would. A fresh dict gets the named keyword
 * first, and `kwargs` is merged after it, so the caller's dict is never changed. A name already in
 * `kwargs` goes to raise_keyword_twice, which lets compiled interpreter code raise the error
 * instead of building the message here.
 */
#include "runtime/calls.hpp"

#include <string>

namespace quorvex::rt {

namespace {

// The same call made by interpreted code, which raises the error for a
// keyword given twice; its wording differs between interpreter versions.
[[noreturn]] void raise_keyword_twice(py::handle callable, py::handle args, const char* name, py::handle value,
                                      py::handle kwargs) {
    // `name` is put into the source text as it stands, so it has to be a plain identifier; for
    // "sep" this compiles `f(*a, sep=v, **k)`.
    const std::string source = std::string("lambda f, a, v, k: f(*a, ") + name + "=v, **k)";
    py::dict globals;
    globals["__builtins__"] = py::handle(PyEval_GetBuiltins());
    py::object code = py::reinterpret_steal<py::object>(Py_CompileString(source.c_str(), "<call>", Py_eval_input));
    if (!code) throw py::error_already_set();
    py::object call = py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
    if (!call) throw py::error_already_set();
    call(callable, args, value, kwargs);
    PyErr_Format(PyExc_SystemError, "keyword '%s' given twice was accepted", name);
    throw py::error_already_set();
}

}  // namespace

py::object call_with_keyword(py::handle callable, py::handle args, const char* name, py::handle value,
                             py::handle kwargs) {
    py::str key(name);
    const int twice = PyDict_Contains(kwargs.ptr(), key.ptr());
    if (twice < 0) throw py::error_already_set();
    if (twice) raise_keyword_twice(callable, args, name, value, kwargs);
    py::dict keywords;
    keywords[key] = value;
    if (PyDict_Update(keywords.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    PyObject* result = PyObject_Call(callable.ptr(), args.ptr(), keywords.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace quorvex::rt
