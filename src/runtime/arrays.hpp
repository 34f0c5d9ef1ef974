// NumPy arrays at the border of native code.
//
// Arrays that native code fills are made and shaped by NumPy itself (so that
// its errors and dtypes are the ones users see) and written through
// `ArrayMemory`.  Arrays that native code reads, or changes in place, come in
// through `intake` alone.
//
// Native work runs without the interpreter's lock, so other threads (and
// callbacks) may write into a caller's array meanwhile.  The rule that keeps
// that harmless lives here: caller memory is read once.  By default a kernel
// gets values of its own, copied before it starts; only a kernel that takes
// no value as a size or a sort key, and checks each index where it uses it,
// reads the caller's memory as it is (`Access::shared`) or writes into it
// (`Access::in_place`).  A race may then change the answer, never the memory
// touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "native/strided.hpp"
#include "runtime/python.hpp"

namespace quorvex::rt {

// What memory ArrayMemory takes: C-contiguous, C- or Fortran-contiguous, or
// any strides.
enum class Contiguity { c_order, either_order, any };

// The memory of an array, held while this lives: by default C-contiguous.
class ArrayMemory {
public:
    explicit ArrayMemory(py::handle array, bool writable = true, Contiguity contiguity = Contiguity::c_order);
    ~ArrayMemory() { PyBuffer_Release(&view_); }
    ArrayMemory(const ArrayMemory&) = delete;
    ArrayMemory& operator=(const ArrayMemory&) = delete;

    template <class T>
    T* data() const { return static_cast<T*>(view_.buf); }
    std::size_t bytes() const { return static_cast<std::size_t>(view_.len); }
    // The byte strides, one per dimension.
    const Py_ssize_t* strides() const { return view_.strides; }

private:
    Py_buffer view_;
};

// The element kinds a kernel knows, as a set.
enum Kinds : unsigned {
    floats = 1,         // float32, float64
    signed_ints = 2,    // int8 to int64
    unsigned_ints = 4,  // uint8 to uint64
    bools = 8,
    ints = signed_ints | unsigned_ints,
};

// How a kernel reads an array's values.
enum class Access {
    // As sizes, sort keys, indices trusted unchecked, or in more than one
    // pass that must agree: the kernel gets a copy of its own.
    owned,
    // As data, or as indices checked where they are used: the caller's
    // memory as it is.
    shared,
    // As `shared`, and the kernel writes into the array: only the caller's
    // memory itself will do.
    in_place,
};

// How a kernel walks an array's memory; what it cannot walk is copied into
// C order (or, taken in place, declined).
enum class Layout {
    // Row by row, each row's values one after the other.
    c_order,
    // Value by value in memory order, whatever the shape: C or Fortran order.
    either_order,
    // Row by row through strides(): any strides of whole elements for one or
    // two dimensions, each row's values one after the other for more.
    rows,
};

// What a kernel asks of an array.
struct Wanted {
    unsigned kinds;
    int ndim = -1;                  // any number of dimensions when negative
    bool text = false;              // the kernel writes what str() of each element gives
    Access access = Access::owned;
    Layout layout = Layout::c_order;
};

// The values of an array as a kernel reads them: native byte order, laid
// out as the kernel's `Layout` allows.
class ArrayIn {
public:
    char kind() const { return kind_; }  // NumPy's dtype.kind: 'f', 'i', 'u' or 'b'
    int itemsize() const { return itemsize_; }
    const std::vector<std::size_t>& shape() const { return shape_; }
    std::size_t size() const { return size_; }
    // The first value; with negative strides not the lowest address.
    const void* data() const { return memory_->data<void>(); }
    // The values lie in Fortran order (only where the layout allows it).
    bool fortran() const { return fortran_; }
    // Steps between neighbouring values along each dimension, in values.
    const std::vector<std::ptrdiff_t>& strides() const { return strides_; }
    // The values as rows along the first dimension, given the pointer that
    // visit() passes; for Layout::rows and C order.
    template <class T>
    native::Strided<T> rows(T* values) const {
        return {values, strides_.empty() ? 1 : strides_.front(), strides_.size() < 2 ? 1 : strides_.back()};
    }

    // Calls fn with the values as a pointer of their element type.
    template <class Fn>
    decltype(auto) visit(Fn&& fn) const;
    // The same with a pointer to write through; for arrays taken in place.
    template <class Fn>
    decltype(auto) visit_in_place(Fn&& fn) const;

private:
    friend std::optional<ArrayIn> intake(py::handle array, Wanted wanted);
    template <bool writable, class Fn>
    decltype(auto) dispatch(Fn&& fn) const;
    py::object array_;  // the array read, perhaps a converted copy
    std::unique_ptr<ArrayMemory> memory_;
    char kind_ = 0;
    int itemsize_ = 0;
    bool fortran_ = false;
    std::vector<std::size_t> shape_;
    std::vector<std::ptrdiff_t> strides_;
    std::size_t size_ = 0;
};

// The one way native kernels read an array.  Hands over the values of a
// NumPy array of a kind the kernel names, converting with NumPy where that
// is cheap and exact (byte order, alignment, a memory layout that the kernel
// cannot walk), copied unless the kernel reads them as `Access` says it
// may.  Anything else gives
// nothing, and the caller takes its generic path, which does what the
// interpreter code would: subclasses (masked arrays and others), object and
// structured arrays, other element types, other numbers of dimensions and,
// for kernels that write text, NumPy print options other than the defaults;
// for kernels that write in place, arrays that NumPy would have to convert or
// that are read-only.
std::optional<ArrayIn> intake(py::handle array, Wanted wanted);

// A copy of an array that a kernel took and then declined for one of its
// values, for the generic path to index with: NumPy checks an index array
// before it uses it, reading it twice, and the caller's memory may change
// in between.
inline py::object settled(py::handle array) { return array.attr("copy")(); }

// The bytes [first, end) that an array's values lie within, the bounds that
// NumPy's may_share_memory compares; nothing for what exports no buffer.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> byte_bounds(py::handle array);

// --- implementation -------------------------------------------------------

template <class Fn>
decltype(auto) ArrayIn::visit(Fn&& fn) const {
    return dispatch<false>(std::forward<Fn>(fn));
}

template <class Fn>
decltype(auto) ArrayIn::visit_in_place(Fn&& fn) const {
    return dispatch<true>(std::forward<Fn>(fn));
}

template <bool writable, class Fn>
decltype(auto) ArrayIn::dispatch(Fn&& fn) const {
    void* p = memory_->data<void>();
    const auto as = [&](auto* typed) {
        using T = std::remove_pointer_t<decltype(typed)>;
        if constexpr (writable) return fn(static_cast<T*>(p));
        else return fn(static_cast<const T*>(p));
    };
    switch (kind_) {
        case 'f':
            if (itemsize_ == 4) return as(static_cast<float*>(nullptr));
            return as(static_cast<double*>(nullptr));
        case 'u':
        case 'b':  // bools as their bytes: any byte but 0 is True
            switch (itemsize_) {
                case 1: return as(static_cast<std::uint8_t*>(nullptr));
                case 2: return as(static_cast<std::uint16_t*>(nullptr));
                case 4: return as(static_cast<std::uint32_t*>(nullptr));
                default: return as(static_cast<std::uint64_t*>(nullptr));
            }
        default:
            switch (itemsize_) {
                case 1: return as(static_cast<std::int8_t*>(nullptr));
                case 2: return as(static_cast<std::int16_t*>(nullptr));
                case 4: return as(static_cast<std::int32_t*>(nullptr));
                default: return as(static_cast<std::int64_t*>(nullptr));
            }
    }
}

}  // namespace quorvex::rt
