/*
 * Records each planned edit as a Step that holds references to its target, key, value and former
 * value. apply() reads every former value, runs the steps in order and, at the first failure,
 * undoes the finished ones last first before raising again. Dict keys keep the hash taken at
 * planning, and exact dicts are written and restored with it. Exact lists that still end with
 * their added items are rolled back by shrinking their size.
 */
#include "runtime/commit.hpp"

#include <utility>

namespace quorvex::rt {

namespace {

// Names are interned while planning, so running a step makes no new string.
py::object interned(const char* name) {
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

void set_size(PyObject* list, Py_ssize_t size) {
#if PY_VERSION_HEX >= 0x030900A4
    Py_SET_SIZE(reinterpret_cast<PyVarObject*>(list), size);
#else
    Py_SIZE(list) = size;
#endif
}

// Takes the last items of an exact list off it without resizing its table,
// which could fail for want of memory; false if the list no longer ends
// with `items`.
bool truncate(PyObject* list, Py_ssize_t length, PyObject* items) {
    const Py_ssize_t k = PyList_GET_SIZE(items);
    // Any change to the list since the extend, in its length or in which objects sit at its end,
    // turns down the fast path, and undo deletes a slice instead.
    if (PyList_GET_SIZE(list) != length + k) return false;
    for (Py_ssize_t i = 0; i < k; ++i)
        if (PyList_GET_ITEM(list, length + i) != PyList_GET_ITEM(items, i)) return false;
    // Shrinking the size keeps the allocated table, so this step cannot fail.
    set_size(list, length);
    // `items` holds them too: nothing is freed here.
    for (Py_ssize_t i = 0; i < k; ++i) Py_DECREF(PyList_GET_ITEM(items, i));
    return true;
}

}  // namespace

void Commit::set_attr(py::handle target, const char* name, py::object value) {
    steps_.push_back({Kind::attr, py::reinterpret_borrow<py::object>(target), interned(name), std::move(value), {}});
}

void Commit::set_item(py::handle mapping, py::handle key, py::object value) {
    Step step{Kind::item, py::reinterpret_borrow<py::object>(mapping), py::reinterpret_borrow<py::object>(key),
              std::move(value), {}};
    // Any dict is hashed, subclasses included, so an unhashable key fails now; only exact dicts
    // use the stored hash later.
    if (PyDict_Check(mapping.ptr())) {
        step.hash = PyObject_Hash(key.ptr());
        if (step.hash == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    steps_.push_back(std::move(step));
}

void Commit::extend(py::handle list, py::list items) {
    // An empty extend is dropped, so it never has to be undone.
    if (items.empty()) return;
    // A null key marks an exact list, which run() extends by slice assignment; anything else gets
    // its own extend method called.
    steps_.push_back({Kind::extend, py::reinterpret_borrow<py::object>(list),
                      PyList_CheckExact(list.ptr()) ? py::object() : interned("extend"), std::move(items), {}});
}

void Commit::assign_all(py::handle array, py::object values, py::object former) {
    steps_.push_back({Kind::assign, py::reinterpret_borrow<py::object>(array), {}, std::move(values), std::move(former)});
}

void Commit::last(std::function<void()> step) { last_.push_back(std::move(step)); }

// A missing attribute or item leaves had false, so undo deletes it instead of restoring it; any
// other lookup error ends apply() before any step runs.
void Commit::read_former(Step& step) {
    PyObject* former = nullptr;
    switch (step.kind) {
        case Kind::attr:
            former = PyObject_GetAttr(step.target.ptr(), step.key.ptr());
            if (!former) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
            }
            break;
        case Kind::item:
            if (PyDict_CheckExact(step.target.ptr())) {
                // The lookup gives a borrowed reference; the Py_XINCREF lets step.former own it.
                former = _PyDict_GetItem_KnownHash(step.target.ptr(), step.key.ptr(), step.hash);
                if (!former && PyErr_Occurred()) throw py::error_already_set();
                Py_XINCREF(former);
            } else {
                // `in` first: a mapping's __missing__ could insert what it lacks.
                const int found = PySequence_Contains(step.target.ptr(), step.key.ptr());
                if (found < 0) throw py::error_already_set();
                if (found && !(former = PyObject_GetItem(step.target.ptr(), step.key.ptr())))
                    throw py::error_already_set();
            }
            break;
        case Kind::extend:
        case Kind::assign:
            return;
    }
    step.had = former != nullptr;
    step.former = py::reinterpret_steal<py::object>(former);
}

// Returns 0, or -1 with the interpreter's error set, as the C API calls it forwards do.
int Commit::run(Step& step) {
    PyObject* target = step.target.ptr();
    switch (step.kind) {
        case Kind::attr:
            return PyObject_SetAttr(target, step.key.ptr(), step.value.ptr());
        case Kind::item:
            if (PyDict_CheckExact(target))
                return _PyDict_SetItem_KnownHash(target, step.key.ptr(), step.value.ptr(), step.hash);
            return PyObject_SetItem(target, step.key.ptr(), step.value.ptr());
        case Kind::extend: {
            if (!step.key) {
                // The length is taken when the step runs, so undo removes exactly what this step
                // added.
                step.length = PyList_GET_SIZE(target);
                return PyList_SetSlice(target, step.length, step.length, step.value.ptr());
            }
            if ((step.length = PyObject_Size(target)) < 0) return -1;
            PyObject* result = PyObject_CallMethodObjArgs(target, step.key.ptr(), step.value.ptr(), nullptr);
            Py_XDECREF(result);
            return result ? 0 : -1;
        }
        case Kind::assign:
            // Ellipsis as the index is array[...], which replaces every element.
            return PyObject_SetItem(target, Py_Ellipsis, step.value.ptr());
    }
    return 0;
}

int Commit::undo(Step& step) {
    PyObject* target = step.target.ptr();
    switch (step.kind) {
        case Kind::attr:
            return step.had ? PyObject_SetAttr(target, step.key.ptr(), step.former.ptr())
                            : PyObject_DelAttr(target, step.key.ptr());
        case Kind::item:
            if (PyDict_CheckExact(target))
                return step.had ? _PyDict_SetItem_KnownHash(target, step.key.ptr(), step.former.ptr(), step.hash)
                                : _PyDict_DelItem_KnownHash(target, step.key.ptr(), step.hash);
            return step.had ? PyObject_SetItem(target, step.key.ptr(), step.former.ptr())
                            : PyObject_DelItem(target, step.key.ptr());
        case Kind::extend:
            // If truncation is turned down, the slice is deleted from the recorded length for as
            // many entries as were added; with length 3 and two items, that is [3, 5).
            if (!step.key && truncate(target, step.length, step.value.ptr())) return 0;
            return PySequence_DelSlice(target, step.length, step.length + PyList_GET_SIZE(step.value.ptr()));
        case Kind::assign:
            return PyObject_SetItem(target, Py_Ellipsis, step.former.ptr());
    }
    return 0;
}

void Commit::apply() {
    for (Step& step : steps_) read_former(step);
    std::size_t done = 0;
    while (done < steps_.size() && run(steps_[done]) == 0) ++done;
    if (done < steps_.size()) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        // An undo that fails does not stop the others; its error is raised,
        // with the first one as its context, as a failing `except` block's is.
        PyObject *undo_type = nullptr, *undo_value = nullptr, *undo_tb = nullptr;
        while (done-- > 0) {
            if (undo(steps_[done]) == 0) continue;
            // Only the first undo error met is kept, which belongs to the latest failing step;
            // later ones are cleared.
            if (undo_type) PyErr_Clear();
            else PyErr_Fetch(&undo_type, &undo_value, &undo_tb);
        }
        if (undo_type) {
            // The original error is normalized into an instance carrying its traceback, so it can
            // become the context of the undo error.
            PyErr_NormalizeException(&type, &value, &tb);
            if (tb) PyException_SetTraceback(value, tb);
            PyErr_NormalizeException(&undo_type, &undo_value, &undo_tb);
            PyException_SetContext(undo_value, value);  // steals value
            Py_XDECREF(type);
            Py_XDECREF(tb);
            PyErr_Restore(undo_type, undo_value, undo_tb);
        } else {
            PyErr_Restore(type, value, tb);
        }
        // After a failure the steps stay queued, and their former values live as long as the
        // Commit.
        throw py::error_already_set();
    }
    // These steps run only once every fallible step has succeeded, so a rollback never has to
    // reverse them.
    for (const auto& step : last_) step();
    // The former values go now that the edit is whole.
    steps_.clear();
    last_.clear();
}

}  // namespace quorvex::rt
