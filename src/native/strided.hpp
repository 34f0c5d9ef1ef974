// Values laid out in rows by strides, as NumPy lays out a two-dimensional
// array of any memory order, without a copy into C order.
#pragma once

#include <cstddef>

namespace quorvex::native {

// Value c of row j at data[j * row + c * column]; strides count values and
// may be negative, with `data` at the value of row 0, column 0.
template <class T>
struct Strided {
    T* data;
    std::ptrdiff_t row;
    std::ptrdiff_t column = 1;

    T& operator()(std::size_t j, std::size_t c) const {
        return data[static_cast<std::ptrdiff_t>(j) * row + static_cast<std::ptrdiff_t>(c) * column];
    }
};

// Rows of `width` values one after the other, to read.
template <class T>
Strided<const T> c_rows(const T* data, std::size_t width) {
    return {data, static_cast<std::ptrdiff_t>(width), 1};
}

}  // namespace quorvex::native
