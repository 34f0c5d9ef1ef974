// Tables of numbers as NumPy's savetxt writes them with one format for all
// columns: values separated by single blanks, each row ended by '\n'.
#pragma once

#include <cstddef>

#include "native/out_buffer.hpp"
#include "native/strided.hpp"

namespace quorvex::native {

template <class T, class Format>
void write_rows(OutBuffer& out, Strided<const T> values, std::size_t rows, std::size_t columns, Format format) {
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            char* p = out.reserve(max_chars + 1);
            if (c) *p++ = ' ';
            out.commit(format(p, values(r, c)));
        }
        out.put('\n');
    }
}

}  // namespace quorvex::native
