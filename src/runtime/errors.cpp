/*
 * Moves errors between C++ exceptions and the interpreter's error indicator, and each function
 * leaves its result there. Where the interpreter already makes the right error, such as a UTF-8
 * decoding failure or chaining to a handled exception, the code lets the interpreter raise it
 * instead of rebuilding it.
 */
#include "runtime/errors.hpp"

#include "runtime/lock.hpp"

#include <new>
#include <system_error>

namespace quorvex::rt {

void set_handled_and_raise(py::error_already_set& handled, py::handle type, py::handle exc) noexcept {
    // PyErr_SetObject chains to the exception being handled; make that the
    // caught one for the moment of the raise.
    PyObject *saved_type, *saved_value, *saved_tb;
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
    py::object value = handled.value();
    // The traceback goes onto the value itself, so the context keeps it after the exception info
    // is put back.
    if (PyObject* tb = handled.trace().ptr()) PyException_SetTraceback(value.ptr(), tb);
    PyErr_SetExcInfo(handled.type().inc_ref().ptr(), value.release().ptr(), handled.trace().inc_ref().ptr());
    PyErr_SetObject(type.ptr(), exc.ptr());
    // PyErr_GetExcInfo gave new references and PyErr_SetExcInfo steals them, so this puts back the
    // earlier state with balanced counts.
    PyErr_SetExcInfo(saved_type, saved_value, saved_tb);
}

void failed_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

void raise_decode_error(std::string_view bytes) {
    const Locked lock;
    py::bytes data(bytes.data(), bytes.size());
    data.attr("decode")("utf-8");
    // Only reached if the interpreter accepted what we refused.
    PyErr_SetString(PyExc_SystemError, "UTF-8 check disagrees with the interpreter");
    throw py::error_already_set();
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::system_error& e) {
        // The code's value goes through errno, so PyErr_SetFromErrno picks the matching OSError
        // subclass.
        errno = e.code().value();
        PyErr_SetFromErrno(PyExc_OSError);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

void add_traceback(const char* file, const char* function, int line, PyObject* globals) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(file, function, line);
    PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    if (!frame) {
        // Losing the entry is better than losing the error it belongs to.
        PyErr_Clear();
        Py_XDECREF(code);
        PyErr_Restore(type, value, tb);
        return;
    }
#if PY_VERSION_HEX < 0x030B0000
    // Before 3.11 the frame's line number is set directly, so the entry shows `line`.
    frame->f_lineno = line;
#endif
    // The error is set again before PyTraceBack_Here, which adds the frame to the traceback of the
    // error currently set.
    PyErr_Restore(type, value, tb);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
    Py_DECREF(code);
}

}  // namespace quorvex::rt
