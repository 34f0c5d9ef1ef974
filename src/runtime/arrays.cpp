/*
 * Turns NumPy arrays into raw memory that native kernels can walk. intake checks an array's exact
 * type, dtype kind and size, dimension count and, for text work, NumPy's print options. It copies
 * the array into native byte order when the kernel needs its own memory or cannot walk the memory
 * as it is, then takes a buffer view through ArrayMemory and records the kind, item size, shape
 * and strides counted in elements. A nullopt result tells the caller to leave the work to NumPy.
 * byte_bounds gives the span of addresses an array's buffer covers.
 */
#include "runtime/arrays.hpp"

#include <cstring>

namespace quorvex::rt {

// A read-only array, or one that lacks the requested contiguity, makes PyObject_GetBuffer set an
// exception, which is thrown here.
ArrayMemory::ArrayMemory(py::handle array, bool writable, Contiguity contiguity) {
    const int layout = contiguity == Contiguity::c_order        ? PyBUF_C_CONTIGUOUS
                       : contiguity == Contiguity::either_order ? PyBUF_ANY_CONTIGUOUS
                                                                : PyBUF_STRIDES;
    if (PyObject_GetBuffer(array.ptr(), &view_, (writable ? PyBUF_WRITABLE : 0) | layout) < 0)
        throw py::error_already_set();
}

namespace {

// Only 4- or 8-byte floats, 1-, 2-, 4- or 8-byte integers, and 1-byte Booleans pass. For example,
// float16 ('f' with size 2) and every complex or string kind are refused.
bool wanted_kind(char kind, int itemsize, unsigned kinds) {
    switch (kind) {
        case 'f': return (kinds & floats) && (itemsize == 4 || itemsize == 8);
        case 'i': return (kinds & signed_ints) && (itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8);
        case 'u': return (kinds & unsigned_ints) && (itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8);
        case 'b': return (kinds & bools) && itemsize == 1;
        default: return false;
    }
}

// Whether str() of elements is what it is under NumPy's default print
// options; of the options, only the legacy modes change it today, but any
// option that is not the default sends the work to the interpreter.
bool default_print_options(py::handle np) {
    const py::dict options = np.attr("get_printoptions")();
    const py::dict defaults("edgeitems"_a = 3, "threshold"_a = 1000, "floatmode"_a = "maxprec", "precision"_a = 8,
                            "suppress"_a = false, "linewidth"_a = 75, "nanstr"_a = "nan", "infstr"_a = "inf",
                            "sign"_a = "-", "formatter"_a = py::none(), "legacy"_a = false,
                            "override_repr"_a = py::none());
    // A key unknown to the defaults, such as one a different NumPy version adds, counts as a
    // change, as does any differing value.
    for (const auto& [key, value] : options) {
        if (!defaults.contains(key)) return false;
        if (!py::reinterpret_borrow<py::object>(value).equal(defaults[key])) return false;
    }
    return true;
}

// Whether a kernel walks the memory of an array as it is.
bool walkable(Layout layout, py::handle array, py::handle flags, int itemsize) {
    // C-contiguous memory suits every layout.
    if (flags.attr("c_contiguous").cast<bool>()) return true;
    switch (layout) {
        case Layout::c_order: return false;
        case Layout::either_order: return flags.attr("f_contiguous").cast<bool>();
        // Rows accepts up to two dimensions with any strides, as long as each stride is a whole
        // number of elements, so the kernel can step in elements.
        case Layout::rows:
            if (array.attr("ndim").cast<int>() > 2) return false;
            for (py::handle stride : array.attr("strides"))
                if (stride.cast<Py_ssize_t>() % itemsize != 0) return false;
            return true;
    }
    return false;
}

Contiguity contiguity_of(Layout layout) {
    switch (layout) {
        case Layout::c_order: return Contiguity::c_order;
        case Layout::either_order: return Contiguity::either_order;
        case Layout::rows: return Contiguity::any;
    }
    return Contiguity::c_order;
}

}  // namespace

std::optional<ArrayIn> intake(py::handle array, Wanted wanted) {
    py::object np = py::module_::import("numpy");
    // Only an exact ndarray is taken; a subclass is left to NumPy.
    if (!py::type::of(array).is(np.attr("ndarray"))) return std::nullopt;
    py::object dtype = array.attr("dtype");
    // Structured dtypes and subarray dtypes are refused.
    if (!dtype.attr("names").is_none() || !dtype.attr("subdtype").is_none()) return std::nullopt;
    const char kind = py::str(dtype.attr("kind")).cast<std::string>()[0];
    const int itemsize = dtype.attr("itemsize").cast<int>();
    if (!wanted_kind(kind, itemsize, wanted.kinds)) return std::nullopt;
    const int ndim = array.attr("ndim").cast<int>();
    if (wanted.ndim >= 0 && ndim != wanted.ndim) return std::nullopt;
    if (wanted.text && !default_print_options(np)) return std::nullopt;

    ArrayIn in;
    in.array_ = py::reinterpret_borrow<py::object>(array);
    const py::object flags = array.attr("flags");
    const bool in_place = wanted.access == Access::in_place;
    py::object native = dtype.attr("newbyteorder")("=");
    // An owned array is always a fresh C-ordered copy in native byte order, which the kernel may
    // change without touching the caller's array.
    if (wanted.access == Access::owned) {
        in.array_ = np.attr("array")(array, "dtype"_a = native, "order"_a = "C");
    } else if (!dtype.attr("isnative").cast<bool>() || !flags.attr("aligned").cast<bool>() ||
               !walkable(wanted.layout, array, flags, itemsize)) {
        // A converted copy is the kernel's own, which serves a reading kernel as well.
        if (in_place) return std::nullopt;
        in.array_ = np.attr("ascontiguousarray")(array, "dtype"_a = native);
    }
    // A read-only array is refused here, so it falls back to NumPy instead of raising in
    // PyObject_GetBuffer.
    if (in_place && !flags.attr("writeable").cast<bool>()) return std::nullopt;
    in.memory_ = std::make_unique<ArrayMemory>(in.array_, in_place, contiguity_of(wanted.layout));
    in.kind_ = kind;
    in.itemsize_ = itemsize;
    // Set only when either_order accepted an array that is Fortran-ordered and not C-contiguous.
    in.fortran_ = wanted.layout == Layout::either_order &&
                  !in.array_.attr("flags").attr("c_contiguous").cast<bool>();
    in.size_ = 1;
    for (py::handle n : in.array_.attr("shape")) {
        in.shape_.push_back(n.cast<std::size_t>());
        in.size_ *= in.shape_.back();
    }
    for (std::size_t d = 0; d < in.shape_.size(); ++d)
        in.strides_.push_back(static_cast<std::ptrdiff_t>(in.memory_->strides()[d] / itemsize));
    return in;
}

// Gives the byte range [first, end) the buffer spans, or nullopt, with the error cleared, for an
// object without a buffer. For example, shape (3,), stride -8 and item size 8 at address b give
// first b-16 and end b+8. Any zero-length dimension gives an empty range.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> byte_bounds(py::handle array) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_STRIDES) < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::uintptr_t first = reinterpret_cast<std::uintptr_t>(view.buf), end = first + static_cast<std::uintptr_t>(view.itemsize);
    for (int d = 0; d < view.ndim; ++d) {
        if (view.shape[d] == 0) {
            end = first;
            break;
        }
        const Py_ssize_t extent = (view.shape[d] - 1) * view.strides[d];
        if (extent < 0) first -= static_cast<std::uintptr_t>(-extent);
        else end += static_cast<std::uintptr_t>(extent);
    }
    PyBuffer_Release(&view);
    return std::make_pair(first, end);
}

}  // namespace quorvex::rt
