#include "runtime/arrays.hpp"

namespace quorvex::rt {

ArrayMemory::ArrayMemory(py::handle array, bool writable) {
    if (PyObject_GetBuffer(array.ptr(), &view_, (writable ? PyBUF_WRITABLE : 0) | PyBUF_C_CONTIGUOUS) < 0)
        throw py::error_already_set();
}

}  // namespace quorvex::rt
