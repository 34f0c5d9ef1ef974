// write(filename, mesh, binary=True)
#include "quorvex/io/ansys/members.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "native/table_text.hpp"
#include "runtime/arrays.hpp"
#include "runtime/errors.hpp"
#include "runtime/files.hpp"
#include "runtime/lock.hpp"

namespace quorvex::ansys {

namespace {

// The text of format(value, format_spec), UTF-8 encoded.
std::string text(py::handle value, const char* format_spec = "") {
    // Python's format() is applied, then the resulting str is converted to UTF-8 bytes in a
    // std::string.
    return rt::format(value, format_spec).cast<std::string>();
}

std::string hex(py::handle value) { return text(value, "x"); }

// num_points, dim = points.shape
std::pair<py::object, py::object> two_way(py::handle shape) {
    // Any shape length other than 2 raises the ValueError that Python's two-name unpacking would
    // raise.
    py::tuple values(py::reinterpret_borrow<py::object>(shape));
    if (values.size() < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(values.size()) + ")");
    if (values.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
    return {values[0], values[1]};
}

// np.savetxt(fh, array, fmt=format) for "%.16e" and "%x".
void write_table(const rt::Env& env, rt::OutputFile& fh, py::handle array, const char* format) {
    // The two supported formats are told apart by their second character: '.' in "%.16e", 'x' in
    // "%x".
    const bool floats = format[1] == '.';
    const auto in = rt::intake(array, {floats ? rt::floats | rt::ints | rt::bools : unsigned{rt::ints}, -1, false,
                                       rt::Access::shared, rt::Layout::rows});
    const std::size_t ndim = in ? in->shape().size() : 0;
    // Input that intake rejects, or that is not 1-D or 2-D, is handed to np.savetxt itself.
    if (ndim != 1 && ndim != 2) {
        // The native buffer is flushed first, so savetxt's output lands after everything already
        // written.
        fh.out().flush();
        env.global("np").attr("savetxt")(fh.file(), array, "fmt"_a = format);
        return;
    }
    const std::size_t rows = in->shape()[0];
    // A 1-D array is written one value per row.
    const std::size_t columns = ndim == 2 ? in->shape()[1] : 1;
    const bool bools = in->kind() == 'b';
    // The lock is released for the native formatting loop over the array's memory.
    const rt::Unlocked unlocked;
    in->visit([&](const auto* data) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(data)>>;
        if (floats) {
            // savetxt widens every value to a float for "%.16e".
            native::write_rows(fh.out(), in->rows(data), rows, columns, [bools](char* p, T v) {
                // Booleans become 1.0 or 0.0 before they are formatted.
                return native::format_exp16(p, bools ? (v != 0 ? 1.0 : 0.0) : static_cast<double>(v));
            });
        } else if constexpr (std::is_integral_v<T>) {
            using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
            // Values are widened to 64 bits with their signedness kept, so an int8 of -1 is
            // formatted as an int64 of -1.
            native::write_rows(fh.out(), in->rows(data), rows, columns,
                               [](char* p, T v) { return native::format_hex(p, Wide{v}); });
        }
    });
}

// binary_dtypes[dtype], for either byte order; a miss is the KeyError of the
// block's own dtype.
py::object binary_key(const py::dict& binary_dtypes, py::handle dtype) {
    // newbyteorder("=") gives the native-order dtype. A big-endian '>i4' block on a little-endian
    // machine therefore matches the int32 key and maps to "2012".
    py::object native = dtype.attr("newbyteorder")("=");
    return binary_dtypes.contains(native) ? binary_dtypes[native] : binary_dtypes[dtype];
}

}  // namespace

void write(const rt::Env& env, py::handle filename, py::handle mesh, py::handle binary_arg) {
    py::object np = env.global("np");
    rt::OutputFile fh(filename, "wb");
    fh.text("(1 \"meshio " + text(env.global("__version__")) + "\")\n");

    py::object points = mesh.attr("points");
    const auto [num_points, dim] = two_way(points.attr("shape"));
    if (!rt::make_list(2, 3).contains(dim))
        rt::raise(env.global("WriteError"), "Can only write dimension 2, 3, got " + text(dim) + ".");
    fh.text("(2 " + text(dim) + ")\n");

    const py::int_ first_node_index(1);
    // Declares node ids 1 through num_points in hex: 255 points give "(10 (0 1 ff 0))".
    fh.text("(10 (0 " + hex(first_node_index) + " " + hex(num_points) + " 0))\n");
    py::object total_num_cells = py::int_(0);
    for (py::handle block : mesh.attr("cells")) total_num_cells = total_num_cells + py::int_(py::len(block));
    fh.text("(12 (0 1 " + hex(total_num_cells) + " 0))\n");

    // Python truthiness is used here, and -1 signals an error raised by __bool__.
    const int binary = PyObject_IsTrue(binary_arg.ptr());
    if (binary < 0) throw py::error_already_set();
    const std::string node_key = binary ? "3010" : "10";
    // For 4 points in 3-D written as binary, this writes "(3010 (1 1 4 1 3)(".
    fh.text("(" + node_key + " (1 " + hex(first_node_index) + " " + hex(num_points) + " 1 " + hex(dim) + ")(\n");
    if (binary) {
        // The section index declares 64-bit floats, whatever the points hold.
        fh.write(np.attr("ascontiguousarray")(points, "dtype"_a = np.attr("float64")));
        fh.text("\n)End of Binary Section 3010)\n");
    } else {
        write_table(env, fh, points, "%.16e");
        fh.text("))\n");
    }

    py::dict meshio_to_ansys_type("triangle"_a = 1, "tetra"_a = 2, "quad"_a = 3, "hexahedron"_a = 4, "pyramid"_a = 5,
                                  "wedge"_a = 6);
    py::dict binary_dtypes;
    binary_dtypes[np.attr("dtype")("int32")] = "2012";
    binary_dtypes[np.attr("dtype")("int64")] = "3012";
    // Cell ids run on across blocks: a first block of 10 cells takes 1..a in hex, and the next
    // block starts at 11.
    py::object first_index = py::int_(1);
    for (py::handle block : mesh.attr("cells")) {
        py::object cell_type = block.attr("type");
        py::object values = block.attr("data");
        // Binary bodies hold the values in native byte order whatever the
        // block's byte order is, so the block's kind and size choose the index.
        const std::string key = binary ? text(binary_key(binary_dtypes, values.attr("dtype"))) : "12";
        py::object last_index = first_index + py::int_(py::len(values)) - py::int_(1);
        py::object ansys_cell_type;
        try {
            ansys_cell_type = meshio_to_ansys_type[cell_type];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            py::object legal = py::str(", ").attr("join")(meshio_to_ansys_type.attr("keys")());
            rt::raise_in_handler(e, PyExc_KeyError,
                                 "Illegal ANSYS cell type '" + text(cell_type) + "'. (legal: " + text(legal) + ")");
        }
        fh.text("(" + key + " (1 " + hex(first_index) + " " + hex(last_index) + " 1 " + text(ansys_cell_type) + ")(\n");
        // Node indices are 0-based in the mesh and 1-based in the file.
        py::object shifted = values + first_node_index;
        if (binary) {
            fh.write(np.attr("ascontiguousarray")(shifted));
            fh.text("\n)End of Binary Section " + key + ")\n");
        } else {
            write_table(env, fh, shifted, "%x");
            fh.text("))\n");
        }
        first_index = last_index + py::int_(1);
    }
    fh.close();
}

}  // namespace quorvex::ansys
