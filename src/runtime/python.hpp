// The interpreter's headers, included the same way everywhere.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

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

// bool(value)
inline bool truth(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result;
}

// format(value, format_spec)
inline py::str format(py::handle value, const char* format_spec = "") {
    PyObject* text = PyObject_Format(value.ptr(), py::str(format_spec).ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// The comparison `a op b` (Py_EQ, Py_NE, Py_LT, ...) as the interpreter makes it.
inline py::object compare(py::handle a, py::handle b, int op) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// list(mapping.items()) as pairs: a snapshot, for loops that change the mapping.
inline std::vector<std::pair<py::object, py::object>> items(py::handle mapping) {
    std::vector<std::pair<py::object, py::object>> pairs;
    for (py::handle item : py::list(mapping.attr("items")())) {
        const py::tuple pair(py::reinterpret_borrow<py::object>(item));
        pairs.emplace_back(pair[0], pair[1]);
    }
    return pairs;
}

// list(sequence): its items as they are now, for loops whose body may run
// code that changes the sequence.
inline py::list snapshot(py::handle sequence) {
    PyObject* list = PySequence_List(sequence.ptr());
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

// Whether `sequence` still holds the very items of `taken`, in order.
inline bool same_items(py::handle sequence, const py::list& taken) {
    const py::list now = snapshot(sequence);
    if (now.size() != taken.size()) return false;
    for (std::size_t k = 0; k < now.size(); ++k)
        if (!now[k].is(taken[k])) return false;
    return true;
}

// `item in container`, with the interpreter's fallbacks (iteration).
inline bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// A static type object, zeroed but for its header.
inline PyTypeObject blank_type() {
    PyTypeObject t{};
    reinterpret_cast<PyObject*>(&t)->ob_refcnt = 1;
    return t;
}

// Readies a static type object on first use.
inline PyTypeObject* ready(PyTypeObject& type) {
    if (!(type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&type) < 0) throw py::error_already_set();
    return &type;
}

}  // namespace rt
}  // namespace quorvex
