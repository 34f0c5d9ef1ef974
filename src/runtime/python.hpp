// The interpreter's headers, included the same way everywhere.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <pybind11/pybind11.h>

namespace quorvex {
namespace py = pybind11;
using namespace pybind11::literals;

namespace rt {

// [a, b, ...] as a new list.
template <class... T>
py::list make_list(T&&... items) {
    py::list list;
    (list.append(std::forward<T>(items)), ...);
    return list;
}

// A static type object, zeroed but for its header.
inline PyTypeObject blank_type() {
    PyTypeObject t{};
    reinterpret_cast<PyObject*>(&t)->ob_refcnt = 1;
    return t;
}

}  // namespace rt
}  // namespace quorvex
