#include "runtime/files.hpp"

#include "runtime/errors.hpp"

namespace quorvex::rt {

OpenedFile::OpenedFile(py::handle filename, const char* mode)
    : file_(py::module_::import("builtins").attr("open")(filename, mode)) {}

OpenedFile::~OpenedFile() {
    if (!file_) return;
    // On the way out of an error the error counts, not a failed close.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* result = PyObject_CallMethod(file_.ptr(), "close", nullptr);
    Py_XDECREF(result);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

int OpenedFile::fd() const { return file_.attr("fileno")().cast<int>(); }

void OpenedFile::close() {
    py::object file = std::move(file_);
    file.attr("close")();
}

void FileSink::write(const char* data, std::size_t size) {
    py::object view = py::reinterpret_steal<py::object>(
        PyMemoryView_FromMemory(const_cast<char*>(data), static_cast<Py_ssize_t>(size), PyBUF_READ));
    if (!view) throw py::error_already_set();
    write_(view);
}

}  // namespace quorvex::rt
