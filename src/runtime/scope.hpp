// A module's top level, written as the statements it runs.
//
// Each statement method runs one statement of the module, in the module's
// namespace and with the interpreter's semantics (imports go through
// __import__, names are bound in the module's globals).  Statements are
// counted, so that a failure can be reported at its line of the module.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/function.hpp"
#include "runtime/python.hpp"

namespace quorvex::rt {

class Scope {
public:
    explicit Scope(py::module_ module);

    py::dict globals() const { return globals_; }
    py::module_ module() const { return module_; }
    int line() const { return line_; }

    // """text"""
    void docstring(const char* text);
    // from __future__ import annotations
    void future_annotations();
    // import a.b  (binds a)
    void import(const char* module);
    // import a.b as c
    void import_as(const char* module, const char* as);
    // from m import a, b  (leading dots make the import relative)
    void from_import(const char* module, std::initializer_list<const char*> names) {
        from_import(module, names.begin(), names.size());
    }
    void from_import(const char* module, const std::vector<const char*>& names) {
        from_import(module, names.data(), names.size());
    }
    // def name(params) -> ret: """doc"""
    template <auto F>
    py::object def(const char* signature, const char* doc = nullptr) {
        next();
        py::object f = make_function<F>(definition(signature, doc, ""));
        globals_[f.attr("__name__")] = f;
        return f;
    }
    // name = value
    void assign(const char* name, py::handle value);
    // name = <expression>, the expression evaluated as part of the statement
    template <class Expression,
              class = std::enable_if_t<!std::is_base_of_v<py::handle, std::decay_t<Expression>>>>
    void assign(const char* name, Expression&& expression) {
        next();
        globals_[name] = expression();
    }
    // Any other statement.
    template <class Statement>
    void run(Statement&& statement) {
        next();
        statement();
    }

    // The value of a module-level name (globals, then builtins).
    py::object operator[](const char* name) const;

private:
    friend class ClassBuilder;
    void next() { ++line_; }
    void from_import(const char* module, const char* const* names, std::size_t size);
    Definition definition(const char* signature, const char* doc, std::string qualname_prefix) const;

    py::module_ module_;
    py::dict globals_;
    bool postponed_ = false;
    int line_ = 0;
};

// class Name(bases): the body's members in order, then the class statement
// binds the class built by the bases' metaclass.
class ClassBuilder {
public:
    ClassBuilder(Scope& scope, const char* name, py::tuple bases, const char* doc);

    template <auto F>
    void def(const char* signature, const char* doc = nullptr) {
        add(make_function<F>(scope_.definition(signature, doc, prefix_)));
    }
    // A method whose implementation uses the `__class__` cell (super()).
    template <auto F>
    void def_with_class_cell(const char* signature, const char* doc = nullptr) {
        Definition d = scope_.definition(signature, doc, prefix_);
        d.class_cell = true;
        py::object f = make_function<F>(d);
        cell_users_.append(f);
        add(f);
    }
    // @property over a getter `name(self) -> ...`.
    template <auto F>
    void property(const char* signature, const char* doc = nullptr) {
        py::object getter = make_function<F>(scope_.definition(signature, doc, prefix_));
        namespace_[getter.attr("__name__")] = scope_["property"](getter);
    }

    // Builds the class and binds it in the module.
    py::object finish();

private:
    void add(py::object function) { namespace_[function.attr("__name__")] = function; }

    Scope& scope_;
    std::string name_;
    std::string prefix_;
    py::tuple bases_;
    py::dict namespace_;
    py::list cell_users_;
};

// Runs `top_level` on `module`.  On failure the error is set, with a
// traceback entry at the failing statement, and false is returned.
bool run_top_level(py::module_ module, void (*top_level)(Scope&)) noexcept;

}  // namespace quorvex::rt
