// write(filename, mesh)
#include "quorvex/io/permas/members.hpp"

#include <cstdint>
#include <algorithm>
#include <limits>
#include <numeric>
#include <type_traits>

#include "native/out_buffer.hpp"
#include "quorvex/io/permas/node_orders.hpp"
#include "runtime/arrays.hpp"
#include "runtime/files.hpp"
#include "runtime/lock.hpp"

namespace quorvex::permas {

namespace {

// str(value), UTF-8 encoded.
std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// str(value + 1) of an integer, without overflow.
template <class T>
char* format_plus_one(char* out, T value) {
    // Only the maximum can overflow on adding one. For 64-bit types the text of max + 1 is written
    // directly (2^63 signed, 2^64 unsigned). Narrower types fall through, since widening to 64
    // bits makes + 1 exact; for example, int32 2147483647 is written as 2147483648.
    if (value == std::numeric_limits<T>::max()) {
        const char* text = std::is_signed_v<T> ? "9223372036854775808" : "18446744073709551616";
        if (sizeof(T) == 8) return std::copy(text, text + std::char_traits<char>::length(text), out);
    }
    if constexpr (std::is_signed_v<T>) return native::format_decimal(out, static_cast<std::int64_t>(value) + 1);
    else return native::format_decimal(out, static_cast<std::uint64_t>(value) + 1);
}

// Widens to the 64-bit type of the same signedness, so that every integer element type shares one
// formatter.
template <class T>
char* decimal(char* out, T value) {
    if constexpr (std::is_signed_v<T>) return native::format_decimal(out, static_cast<std::int64_t>(value));
    else return native::format_decimal(out, static_cast<std::uint64_t>(value));
}

// The power of ten from which str() of a float32 scalar is in exponent
// notation: 1e16 up to NumPy 2.2 (and in later ones printing as 2.2 did),
// 1e6 from 2.3 on.  The NumPy at hand, with its print options, tells.
double float32_scientific_from(py::handle np) {
    // Tries 1, 10, … and returns the first power whose float32 str contains 'e'. With a 1e6
    // threshold the loop stops at k = 6 and returns 1e6. If no power up to 1e15 has an 'e', the
    // loop ends after 16 steps with 1e16.
    double power = 1;
    for (int k = 0; k < 16 && text(np.attr("float32")(power)).find('e') == std::string::npos; ++k) power *= 10;
    return power;
}

// str() of a value as NumPy's scalar of its type gives it, float32 in
// exponent notation from `float32_scientific` on.
char* str_of(char* out, double v, double) { return native::format_repr(out, v); }
// Picked for float32 arrays, so their text follows the float32 rule rather than the double repr.
char* str_of(char* out, float v, double float32_scientific) {
    return native::format_float32_str(out, v, float32_scientific);
}
template <class T>
char* str_of(char* out, T v, double) { return decimal(out, v); }

// "k x y z" for every point: each coordinate as str() of the element.
void node_lines(native::OutBuffer& out, py::handle points, double float32_scientific) {
    // Fast path: a two-dimensional int or float array with at least three columns. Any columns
    // past the third are not written.
    const auto in = rt::intake(points, {rt::floats | rt::ints, 2, true, rt::Access::shared, rt::Layout::rows});
    if (in && in->shape()[1] >= 3) {
        const std::size_t rows = in->shape()[0];
        // The interpreter lock is released while formatting, since the loop touches only the
        // array's buffer and the output buffer.
        const rt::Unlocked unlocked;
        in->visit([&](const auto* p) {
            const auto values = in->rows(p);
            for (std::size_t k = 0; k < rows; ++k) {
                // Node numbers are 1-based row positions, so the first point is node 1.
                out.commit(native::format_decimal(out.reserve(native::max_chars), static_cast<std::int64_t>(k + 1)));
                for (int j = 0; j < 3; ++j) {
                    out.put(' ');
                    out.commit(str_of(out.reserve(native::max_chars), values(k, j), float32_scientific));
                }
                out.put('\n');
            }
        });
        return;
    }
    // Fallback for anything else, such as lists or narrow arrays: each point is indexed and
    // str()'d through Python.
    std::size_t k = 0;
    for (py::handle x : points) {
        // The whole line is made before any of it is written.
        std::string line = std::to_string(++k);
        for (int j = 0; j < 3; ++j) line += " " + text(x[py::int_(j)]);
        out.append(line + "\n");
    }
}

// "eid n1 n2 ..." for every cell, the nodes permuted by `order`.
void element_lines(native::OutBuffer& out, py::handle data, const std::vector<int>* order, std::int64_t& eid) {
    const auto in = rt::intake(data, {rt::ints, 2, false, rt::Access::shared, rt::Layout::rows});
    // needed is the number of columns the order reads. For tetra10 the largest entry is 9, so
    // needed is 10; without an order there is no minimum.
    const std::size_t needed = order ? static_cast<std::size_t>(*std::max_element(order->begin(), order->end())) + 1 : 0;
    // Narrower or non-integer data take the Python path, where an out-of-range order index raises
    // Python's IndexError.
    if (in && in->shape()[1] >= needed) {
        const std::size_t rows = in->shape()[0], width = in->shape()[1];
        std::vector<int> identity(width);
        std::iota(identity.begin(), identity.end(), 0);
        // Only the listed columns are written, in order. A triangle6 row a b c d e f comes out as
        // a d b e c f.
        const std::vector<int>& columns = order ? *order : identity;
        const rt::Unlocked unlocked;
        in->visit([&](const auto* p) {
            const auto values = in->rows(p);
            for (std::size_t r = 0; r < rows; ++r) {
                // eid is shared across all blocks, so element numbers run on from one block to the
                // next, starting at 1.
                out.commit(native::format_decimal(out.reserve(native::max_chars), ++eid));
                out.put(' ');
                for (std::size_t j = 0; j < columns.size(); ++j) {
                    if (j) out.put(' ');
                    // Node indices are 0-based in the mesh and 1-based in the file.
                    out.commit(format_plus_one(out.reserve(native::max_chars), values(r, columns[j])));
                }
                out.put('\n');
            }
        });
        return;
    }
    // Through tolist, each value gets Python's own + 1, so large ints and other numeric types
    // behave as in Python.
    for (py::handle row : data) {
        py::object values = row.attr("tolist")();
        if (order) {
            py::list listed;
            for (const int j : *order) listed.append(values[py::int_(j)]);
            values = listed;
        }
        std::string line = std::to_string(++eid) + " ";
        bool first = true;
        for (py::handle x : values) {
            if (!first) line += " ";
            first = false;
            line += text(py::reinterpret_borrow<py::object>(x) + py::int_(1));
        }
        out.append(line + "\n");
    }
}

}  // namespace

void write(const rt::Env& env, py::handle filename, py::handle mesh) {
    py::object np = env.global("np");
    py::object points = mesh.attr("points");
    // Only exactly two columns get padded. zeros_like of the first column keeps the points' dtype.
    if (py::object(points.attr("shape")[py::int_(1)]).equal(py::int_(2))) {
        env.global("logging").attr("warning")(
            "PERMAS requires 3D points, but 2D points given. Appending 0 third component.");
        py::object first_column = points[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
        points = np.attr("column_stack")(rt::make_list(points, np.attr("zeros_like")(first_column)));
    }

    rt::OutputFile fh(filename, "wt");
    fh.text("!PERMAS DataFile Version 18.0\n");
    fh.text("!written by meshio v" + text(env.global("__version__")) + "\n");
    fh.text("$ENTER COMPONENT NAME=DFLT_COMP\n");
    fh.text("$STRUCTURE\n");
    fh.text("$COOR\n");
    // The float32 threshold is worked out once per write, from the NumPy in use and its print
    // options.
    node_lines(fh.out(), points, float32_scientific_from(np));

    std::int64_t eid = 0;
    for (py::handle block : mesh.attr("cells")) {
        fh.text("!\n");
        py::object cell_type = block.attr("type");
        // A cell type missing from the table raises the dictionary's KeyError, after the header
        // and node lines have already been written.
        const py::object name = env.global("meshio_to_permas_type")[cell_type];
        fh.text((py::str("$ELEMENT TYPE=") + name + py::str("\n")).cast<std::string>());
        // Only str cell types are looked up in node_orders; any other type is written in row
        // order.
        const std::vector<int>* order = PyUnicode_Check(cell_type.ptr()) ? node_order(cell_type.cast<std::string>()) : nullptr;
        element_lines(fh.out(), block.attr("data"), order, eid);
    }
    fh.text("$END STRUCTURE\n");
    fh.text("$EXIT COMPONENT\n");
    fh.text("$FIN\n");
    // $FIN must be the last line written before the file is closed.
    fh.close();
}

}  // namespace quorvex::permas
