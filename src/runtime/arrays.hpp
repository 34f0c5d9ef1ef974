// NumPy arrays made and shaped by NumPy itself (so that its errors and
// dtypes are the ones users see), with their memory filled natively.
#pragma once

#include <cstddef>

#include "runtime/python.hpp"

namespace quorvex::rt {

// The C-contiguous memory of an array, held while this lives.
class ArrayMemory {
public:
    explicit ArrayMemory(py::handle array, bool writable = true);
    ~ArrayMemory() { PyBuffer_Release(&view_); }
    ArrayMemory(const ArrayMemory&) = delete;
    ArrayMemory& operator=(const ArrayMemory&) = delete;

    template <class T>
    T* data() const { return static_cast<T*>(view_.buf); }
    std::size_t bytes() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_;
};

}  // namespace quorvex::rt
