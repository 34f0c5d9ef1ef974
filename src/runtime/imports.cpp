/*
 * Runs the two steps of an import statement. import_name turns the module text's leading dots into
 * a level and calls the __import__ that lookup_global finds through `globals`. import_from tries
 * the attribute, then the dotted name "<package>.<name>" in sys.modules, and otherwise raises the
 * interpreter's ImportError text, with its partially-initialized wording on 3.8 and later.
 */
#include "runtime/imports.hpp"

#include "runtime/function.hpp"

namespace quorvex::rt {

py::object import_name(py::handle globals, py::handle locals, const char* module, py::handle fromlist) {
    // For "..sub" the level is 2 and __import__ gets "sub"; a lone "." gives level 1 and an empty
    // name.
    int level = 0;
    while (module[level] == '.') ++level;
    return lookup_global(globals.ptr(), "__import__")(module + level, globals, locals, fromlist, level);
}

py::object import_from(py::handle module, const char* name) {
    if (PyObject* v = PyObject_GetAttrString(module.ptr(), name)) return py::reinterpret_steal<py::object>(v);
    // Only an AttributeError leads on to the sub-module lookup; any other error from the attribute
    // access propagates as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();

    py::object package = py::reinterpret_steal<py::object>(PyObject_GetAttrString(module.ptr(), "__name__"));
    if (!package) PyErr_Clear();
    // A module whose __name__ is missing or not a str skips the sys.modules lookup, and the
    // message calls it "<unknown module name>".
    if (package && PyUnicode_Check(package.ptr())) {
        py::str full = py::str("{}.{}").format(package, name);
        // A null result with no error set means the sub-module is not loaded yet, so the code
        // falls through to the error.
        if (PyObject* v = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr()))
            return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else {
        package = py::str("<unknown module name>");
    }
    py::str wanted(name);
    // A new reference, or null with an error set; that error is cleared below, and the reference
    // is dropped once PyErr_SetImportError has used it.
    PyObject* path = PyModule_Check(module.ptr()) ? PyModule_GetFilenameObject(module.ptr()) : nullptr;
    py::object message;
    if (!path) {
        PyErr_Clear();
        message = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", wanted.ptr(), package.ptr()));
    } else {
        const char* format = "cannot import name %R from %R (%S)";
#if PY_VERSION_HEX >= 0x03080000
        py::object module_spec = py::getattr(module, "__spec__", py::none());
        // A spec still marked _initializing means the module's top level has not finished, which
        // is the circular-import case.
        if (py::bool_(py::getattr(module_spec, "_initializing", py::bool_(false))))
            format = "cannot import name %R from partially initialized module %R "
                     "(most likely due to a circular import) (%S)";
#endif
        message = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(format, wanted.ptr(), package.ptr(), path));
    }
    PyErr_SetImportError(message.ptr(), package.ptr(), path);
    Py_XDECREF(path);
    throw py::error_already_set();
}

}  // namespace quorvex::rt
