/*
 * Runs a Python module's top level from C++: each Scope method performs one statement against the
 * module's globals dict and first calls next(), so line_ always holds the count of the statement
 * being run. Definitions made through definition() capture that count and the
 * postponed-annotations flag as they stand at the call. ClassBuilder counts its class statement
 * once, fills a separate namespace dict, then builds the class from the bases' metaclass and binds
 * it in the same globals. run_top_level wraps a top-level function, turning any exception into a
 * Python error with a traceback entry at the failing statement's count.
 */
#include "runtime/scope.hpp"

#include <cstring>

#include "runtime/imports.hpp"

namespace quorvex::rt {

Scope::Scope(py::module_ module) : module_(module), globals_(module.attr("__dict__")) {
    // Only fills in __builtins__ when the module dict lacks it, so an existing entry is kept.
    if (!globals_.contains("__builtins__")) globals_["__builtins__"] = py::handle(PyEval_GetBuiltins());
}

py::object Scope::operator[](const char* name) const { return lookup_global(globals_.ptr(), name); }

void Scope::docstring(const char* text) {
    next();
    globals_["__doc__"] = py::str(text);
}

void Scope::future_annotations() {
    // from_import advances the count itself, so this statement counts once; postponed_ is set only
    // after the import succeeds and affects only definitions made afterwards.
    from_import("__future__", {"annotations"});
    postponed_ = true;
}

void Scope::import(const char* module) {
    next();
    py::object top = import_name(globals_, globals_, module, py::none());
    const char* dot = std::strchr(module, '.');
    // Binds the name before the first dot: for "a.b" the key is "a", bound to what import_name
    // returned.
    globals_[py::str(dot ? std::string(module, dot) : std::string(module))] = top;
}

void Scope::import_as(const char* module, const char* as) {
    next();
    py::object value = import_name(globals_, globals_, module, py::none());
    // `import a.b as c` walks from the top package to the sub-module.
    for (const char* dot = std::strchr(module, '.'); dot; dot = std::strchr(dot + 1, '.')) {
        const char* end = std::strchr(dot + 1, '.');
        const std::string part = end ? std::string(dot + 1, end) : std::string(dot + 1);
        value = import_from(value, part.c_str());
    }
    globals_[as] = value;
}

void Scope::from_import(const char* module, const char* const* names, std::size_t size) {
    next();
    py::tuple fromlist(size);
    for (std::size_t i = 0; i < size; ++i) fromlist[i] = py::str(names[i]);
    py::object source = import_name(globals_, globals_, module, fromlist);
    // Names are fetched and bound in order, so if a later name fails the earlier ones stay bound.
    for (std::size_t i = 0; i < size; ++i) globals_[names[i]] = import_from(source, names[i]);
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
    // Callers that count a statement call next() before this, so a def records its own statement's
    // count; ClassBuilder members record the class statement's count.
    d.line = line_;
    return d;
}

ClassBuilder::ClassBuilder(Scope& scope, const char* name, py::tuple bases, const char* doc)
    : scope_(scope), name_(name), prefix_(std::string(name) + "."), bases_(std::move(bases)) {
    scope_.next();
    // __module__ is taken from the module's __name__ in globals.
    namespace_["__module__"] = scope_.globals_["__name__"];
    namespace_["__qualname__"] = py::str(name);
    if (doc) namespace_["__doc__"] = py::str(doc);
}

py::object ClassBuilder::finish() {
    // The metaclass is that of the bases, as for a class statement without one.
    py::object metaclass = bases_.empty() ? scope_["type"] : py::object(py::type::of(bases_[0]));
    py::object cls = metaclass(py::str(name_), bases_, namespace_);
    // Cells can only be filled once the class exists, so this must follow the metaclass call; the
    // class is bound to its name only afterwards.
    for (py::handle f : cell_users_) set_class_cell(f, cls);
    scope_.globals_[py::str(name_)] = cls;
    return cls;
}

bool run_top_level(py::module_ module, void (*top_level)(Scope&)) noexcept {
    // Stays 0 when the Scope constructor itself throws.
    int line = 0;
    try {
        Scope scope(module);
        try {
            top_level(scope);
            return true;
        } catch (...) {
            // Read here while scope still exists; the rethrow carries the exception to the outer
            // handler.
            line = scope.line();
            throw;
        }
    } catch (...) {
        set_error_from_current_exception();
    }
    PyObject* globals = PyModule_GetDict(module.ptr());  // borrowed
    // Both the dict and the item are borrowed; a missing __file__ yields null and falls back to
    // "<unknown>".
    PyObject* file = PyDict_GetItemString(globals, "__file__");
    add_traceback(file && PyUnicode_Check(file) ? PyUnicode_AsUTF8(file) : "<unknown>", "<module>", line, globals);
    return false;
}

}  // namespace quorvex::rt
