#include "runtime/scope.hpp"

#include <cstring>

namespace quorvex::rt {

namespace {

// The IMPORT_FROM step: an attribute of the module, else a sub-module that
// is already loaded, else the interpreter's ImportError.
py::object import_from(py::handle module, const char* name) {
    if (PyObject* v = PyObject_GetAttrString(module.ptr(), name)) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();

    py::object package = py::reinterpret_steal<py::object>(PyObject_GetAttrString(module.ptr(), "__name__"));
    if (!package) PyErr_Clear();
    if (package && PyUnicode_Check(package.ptr())) {
        py::str full = py::str("{}.{}").format(package, name);
        if (PyObject* v = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr()))
            return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else {
        package = py::str("<unknown module name>");
    }
    py::str wanted(name);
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

}  // namespace

Scope::Scope(py::module_ module) : module_(module), globals_(module.attr("__dict__")) {
    if (!globals_.contains("__builtins__")) globals_["__builtins__"] = py::handle(PyEval_GetBuiltins());
}

py::object Scope::operator[](const char* name) const { return lookup_global(globals_.ptr(), name); }

void Scope::docstring(const char* text) {
    next();
    globals_["__doc__"] = py::str(text);
}

void Scope::future_annotations() {
    from_import("__future__", {"annotations"});
    postponed_ = true;
}

void Scope::import(const char* module) {
    next();
    py::object top = (*this)["__import__"](module, globals_, globals_, py::none(), 0);
    const char* dot = std::strchr(module, '.');
    globals_[py::str(dot ? std::string(module, dot) : std::string(module))] = top;
}

void Scope::import_as(const char* module, const char* as) {
    next();
    py::object value = (*this)["__import__"](module, globals_, globals_, py::none(), 0);
    // `import a.b as c` walks from the top package to the sub-module.
    for (const char* dot = std::strchr(module, '.'); dot; dot = std::strchr(dot + 1, '.')) {
        const char* end = std::strchr(dot + 1, '.');
        const std::string part = end ? std::string(dot + 1, end) : std::string(dot + 1);
        value = import_from(value, part.c_str());
    }
    globals_[as] = value;
}

void Scope::from_import(const char* module, std::initializer_list<const char*> names) {
    next();
    int level = 0;
    while (module[level] == '.') ++level;
    py::tuple fromlist(names.size());
    std::size_t i = 0;
    for (const char* name : names) fromlist[i++] = py::str(name);
    py::object source = (*this)["__import__"](module + level, globals_, globals_, fromlist, level);
    for (const char* name : names) globals_[name] = import_from(source, name);
}

void Scope::assign(const char* name, py::handle value) {
    next();
    globals_[name] = value;
}

Definition Scope::definition(const char* signature, const char* doc, std::string qualname_prefix) const {
    Definition d;
    d.signature = signature;
    d.doc = doc;
    d.globals = globals_;
    d.qualname_prefix = std::move(qualname_prefix);
    d.postponed_annotations = postponed_;
    d.line = line_;
    return d;
}

ClassBuilder::ClassBuilder(Scope& scope, const char* name, py::tuple bases, const char* doc)
    : scope_(scope), name_(name), prefix_(std::string(name) + "."), bases_(std::move(bases)) {
    scope_.next();
    namespace_["__module__"] = scope_.globals_["__name__"];
    namespace_["__qualname__"] = py::str(name);
    if (doc) namespace_["__doc__"] = py::str(doc);
}

py::object ClassBuilder::finish() {
    // The metaclass is that of the bases, as for a class statement without one.
    py::object metaclass = bases_.empty() ? scope_["type"] : py::object(py::type::of(bases_[0]));
    py::object cls = metaclass(py::str(name_), bases_, namespace_);
    for (py::handle f : cell_users_) set_class_cell(f, cls);
    scope_.globals_[py::str(name_)] = cls;
    return cls;
}

bool run_top_level(py::module_ module, void (*top_level)(Scope&)) noexcept {
    int line = 0;
    try {
        Scope scope(module);
        try {
            top_level(scope);
            return true;
        } catch (...) {
            line = scope.line();
            throw;
        }
    } catch (...) {
        set_error_from_current_exception();
    }
    PyObject* globals = PyModule_GetDict(module.ptr());  // borrowed
    PyObject* file = PyDict_GetItemString(globals, "__file__");
    add_traceback(file && PyUnicode_Check(file) ? PyUnicode_AsUTF8(file) : "<unknown>", "<module>", line, globals);
    return false;
}

}  // namespace quorvex::rt
