/*
 * Parses number tokens. The plain forms go through the native parsers, and anything else goes
 * through PyFloat_FromString or PyLong_FromUnicodeObject on the token decoded as strict UTF-8.
 * Acceptance and the ValueError are therefore the interpreter's.
 */
#include "runtime/numbers.hpp"

#include "runtime/lock.hpp"

namespace quorvex::rt {

py::str to_str(std::string_view token) {
    PyObject* s = PyUnicode_DecodeUTF8(token.data(), static_cast<Py_ssize_t>(token.size()), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

double to_double(std::string_view token) {
    if (const auto v = native::parse_plain_double(token)) return *v;
    // Only this fallback touches interpreter objects, so only here is the lock taken back; to_int
    // takes none, and its callers must hold it.
    const Locked lock;
    PyObject* value = PyFloat_FromString(to_str(token).ptr());
    if (!value) throw py::error_already_set();
    const double d = PyFloat_AS_DOUBLE(value);
    Py_DECREF(value);
    return d;
}

py::object to_int(std::string_view token, int base) {
    if (const auto v = native::parse_plain_int(token, base)) return py::int_(*v);
    PyObject* value = PyLong_FromUnicodeObject(to_str(token).ptr(), base);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace quorvex::rt
