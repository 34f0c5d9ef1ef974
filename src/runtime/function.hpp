// Function objects: C++ implementations that look and bind like functions
// written in Python.
//
// A function is made from the text of its `def` line, "name(params) -> ret",
// its docstring and a C++ implementation.  The object has the attributes of
// a Python function (__name__, __qualname__, __module__, __doc__,
// __annotations__, __defaults__, __kwdefaults__, __globals__, __dict__, and a
// __code__ that describes the signature, so that inspect and help() see it),
// binds as a method through the descriptor protocol, and binds its arguments
// by the interpreter's rules, with the interpreter's own TypeError when they
// do not fit.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/errors.hpp"
#include "runtime/python.hpp"

namespace quorvex::rt {

// What an implementation may ask of the call besides its arguments.
class Env {
public:
    explicit Env(PyObject* function) : function_(function) {}

    // A module-level name of the function's module, looked up at call time
    // as interpreted code would: the module's globals, then the builtins.
    py::object global(const char* name) const;
    // The contents of the `__class__` cell of a method that has one.
    py::object class_cell() const;
    // `import a.b` in the function's body: the value it binds, the top package.
    py::object import(const char* module) const;
    // `from m import name` in the function's body; leading dots make it relative.
    py::object from_import(const char* module, const char* name) const;

private:
    PyObject* function_;
};

// The value of a module-level name: `globals`, then the builtins, else the
// interpreter's NameError.
py::object lookup_global(PyObject* globals, const char* name);

// Calls the implementation with the bound arguments: one slot per entry of
// co_varnames (positional parameters, keyword-only ones, *args, **kwargs).
using Trampoline = PyObject* (*)(const Env&, PyObject* const* slots);

// Where and how a function is defined.
struct Definition {
    const char* signature;        // "name(params) -> ret"
    const char* doc = nullptr;    // None when null
    py::handle globals;           // the defining module's namespace
    std::string qualname_prefix;  // "Mesh." for methods
    bool postponed_annotations = false;
    bool class_cell = false;      // the method uses the `__class__` cell
    int line = 1;
};

py::object make_function(const Definition& def, Trampoline call, std::size_t arity);

// Whether `self.name` is a method made from `call`: one that neither a
// subclass nor the instance has replaced.
bool method_runs(py::handle self, const char* name, Trampoline call);

// Fills the `__class__` cell of a method made with `class_cell`.
void set_class_cell(py::handle function, py::handle cls);

// --- adapting C++ implementations -----------------------------------------

namespace detail {

template <class T>
T from_slot(PyObject* p) {
    if constexpr (std::is_same_v<T, py::handle>)
        return py::handle(p);
    else
        return py::reinterpret_borrow<T>(p);
}

template <class Sig>
struct traits;

template <class R, class... A>
struct traits<R (*)(A...)> {
    using result = R;
    using params = std::tuple<A...>;
    static constexpr bool with_env =
        sizeof...(A) > 0 && std::is_same_v<std::decay_t<std::tuple_element_t<0, std::tuple<A..., void>>>, Env>;
    static constexpr std::size_t arity = sizeof...(A) - (with_env ? 1 : 0);
};

template <auto F, std::size_t... I>
decltype(auto) invoke(const Env& env, PyObject* const* slots, std::index_sequence<I...>) {
    using T = traits<decltype(F)>;
    using P = typename T::params;
    if constexpr (T::with_env)
        return F(env, from_slot<std::decay_t<std::tuple_element_t<I + 1, P>>>(slots[I])...);
    else
        return F(from_slot<std::decay_t<std::tuple_element_t<I, P>>>(slots[I])...);
}

}  // namespace detail

template <auto F>
PyObject* trampoline(const Env& env, PyObject* const* slots) noexcept {
    using T = detail::traits<decltype(F)>;
    try {
        if constexpr (std::is_void_v<typename T::result>) {
            detail::invoke<F>(env, slots, std::make_index_sequence<T::arity>{});
            Py_RETURN_NONE;
        } else {
            py::object result = detail::invoke<F>(env, slots, std::make_index_sequence<T::arity>{});
            return result.release().ptr();
        }
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

template <auto F>
py::object make_function(const Definition& def) {
    return make_function(def, &trampoline<F>, detail::traits<decltype(F)>::arity);
}

template <auto F>
bool method_runs(py::handle self, const char* name) {
    return method_runs(self, name, &trampoline<F>);
}

}  // namespace quorvex::rt
