// NumPy arrays made and shaped by NumPy itself (so that its errors and
// dtypes are the ones users see), with their memory filled natively.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Calls `fn` with the values of an integer array (NumPy kind 'i' or 'u',
// `itemsize` bytes each) as a pointer of their type; false for other arrays.
template <class Fn>
bool with_integers(char kind, int itemsize, const void* data, Fn fn) {
    switch (kind == 'i' ? itemsize : kind == 'u' ? -itemsize : 0) {
        case 1: fn(static_cast<const std::int8_t*>(data)); return true;
        case 2: fn(static_cast<const std::int16_t*>(data)); return true;
        case 4: fn(static_cast<const std::int32_t*>(data)); return true;
        case 8: fn(static_cast<const std::int64_t*>(data)); return true;
        case -1: fn(static_cast<const std::uint8_t*>(data)); return true;
        case -2: fn(static_cast<const std::uint16_t*>(data)); return true;
        case -4: fn(static_cast<const std::uint32_t*>(data)); return true;
        case -8: fn(static_cast<const std::uint64_t*>(data)); return true;
    }
    return false;
}

}  // namespace quorvex::rt
