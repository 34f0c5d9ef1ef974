// write(filename, mesh, binary=True)
#include "quorvex/io/ansys/members.hpp"

#include <cstdint>

#include "native/table_text.hpp"
#include "runtime/arrays.hpp"
#include "runtime/errors.hpp"
#include "runtime/files.hpp"

namespace quorvex::ansys {

namespace {

// The text of format(value, spec), UTF-8 encoded.
std::string text(py::handle value, const char* spec = "") {
    py::object s = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), py::str(spec).ptr()));
    if (!s) throw py::error_already_set();
    return s.cast<std::string>();
}

std::string hex(py::handle value) { return text(value, "x"); }

// num_points, dim = points.shape
std::pair<py::object, py::object> two_way(py::handle shape) {
    py::tuple values(py::reinterpret_borrow<py::object>(shape));
    if (values.size() < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(values.size()) + ")");
    if (values.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
    return {values[0], values[1]};
}

class Writer {
public:
    Writer(const rt::Env& env, py::handle filename) : env_(env), file_(filename, "wb"), sink_(file_.file()), out_(sink_) {}

    // Keeps what was written before an error in the file.
    ~Writer() {
        try {
            out_.flush();
        } catch (...) {
        }
    }

    void text(std::string_view s) { out_.append(s); }

    // tofile(): the array's bytes as stored.
    void raw(py::handle array) {
        out_.flush();
        file_.file().attr("write")(array);
    }

    // savetxt(fh, array, fmt=format) for "%.16e" and "%x".
    void table(py::handle array, const char* format) {
        py::object np = env_.global("np");
        const auto ndim = array.attr("ndim").cast<int>();
        const std::string kind = py::str(array.attr("dtype").attr("kind"));
        const bool floats = format[1] == '.';
        const bool native = (ndim == 1 || ndim == 2) && (floats ? kind.find_first_of("fiub") == 0 : kind.find_first_of("iu") == 0);
        if (!native) {
            out_.flush();
            np.attr("savetxt")(file_.file(), array, "fmt"_a = format);
            return;
        }
        // savetxt widens every value to a float for "%.16e".
        py::object values = floats ? np.attr("ascontiguousarray")(array, "dtype"_a = np.attr("float64"))
                                   : np.attr("ascontiguousarray")(array);
        py::tuple shape = values.attr("shape");
        const std::size_t rows = shape[0].cast<std::size_t>();
        const std::size_t columns = ndim == 2 ? shape[1].cast<std::size_t>() : 1;
        const rt::ArrayMemory memory(values, false);
        if (floats) return native::write_rows(out_, memory.data<double>(), rows, columns, native::format_exp16);
        const auto itemsize = values.attr("dtype").attr("itemsize").cast<int>();
        write_integers(memory, rows, columns, kind == "i", itemsize);
    }

    void close() {
        out_.flush();
        file_.close();
    }

private:
    void write_integers(const rt::ArrayMemory& memory, std::size_t rows, std::size_t columns, bool is_signed, int size) {
        const auto hex_signed = [](char* p, std::int64_t v) { return native::format_hex(p, v); };
        const auto hex_unsigned = [](char* p, std::uint64_t v) { return native::format_hex(p, v); };
        const void* data = memory.data<void>();
        switch (size * (is_signed ? 1 : -1)) {
            case 1: return native::write_rows(out_, static_cast<const std::int8_t*>(data), rows, columns, hex_signed);
            case 2: return native::write_rows(out_, static_cast<const std::int16_t*>(data), rows, columns, hex_signed);
            case 4: return native::write_rows(out_, static_cast<const std::int32_t*>(data), rows, columns, hex_signed);
            case 8: return native::write_rows(out_, static_cast<const std::int64_t*>(data), rows, columns, hex_signed);
            case -1: return native::write_rows(out_, static_cast<const std::uint8_t*>(data), rows, columns, hex_unsigned);
            case -2: return native::write_rows(out_, static_cast<const std::uint16_t*>(data), rows, columns, hex_unsigned);
            case -4: return native::write_rows(out_, static_cast<const std::uint32_t*>(data), rows, columns, hex_unsigned);
            case -8: return native::write_rows(out_, static_cast<const std::uint64_t*>(data), rows, columns, hex_unsigned);
        }
        throw std::logic_error("integer size");
    }

    const rt::Env& env_;
    rt::OpenedFile file_;
    rt::FileSink sink_;
    native::OutBuffer out_;
};

}  // namespace

void write(const rt::Env& env, py::handle filename, py::handle mesh, py::handle binary_arg) {
    py::object np = env.global("np");
    Writer fh(env, filename);
    fh.text("(1 \"meshio " + text(env.global("__version__")) + "\")\n");

    py::object points = mesh.attr("points");
    const auto [num_points, dim] = two_way(points.attr("shape"));
    if (!rt::make_list(2, 3).contains(dim))
        rt::raise(env.global("WriteError"), "Can only write dimension 2, 3, got " + text(dim) + ".");
    fh.text("(2 " + text(dim) + ")\n");

    const py::int_ first_node_index(1);
    fh.text("(10 (0 " + hex(first_node_index) + " " + hex(num_points) + " 0))\n");
    py::object total_num_cells = py::int_(0);
    for (py::handle block : mesh.attr("cells")) total_num_cells = total_num_cells + py::int_(py::len(block));
    fh.text("(12 (0 1 " + hex(total_num_cells) + " 0))\n");

    const int binary = PyObject_IsTrue(binary_arg.ptr());
    if (binary < 0) throw py::error_already_set();
    const std::string node_key = binary ? "3010" : "10";
    fh.text("(" + node_key + " (1 " + hex(first_node_index) + " " + hex(num_points) + " 1 " + hex(dim) + ")(\n");
    if (binary) {
        // The section index declares 64-bit floats, whatever the points hold.
        fh.raw(np.attr("ascontiguousarray")(points, "dtype"_a = np.attr("float64")));
        fh.text("\n)End of Binary Section 3010)\n");
    } else {
        fh.table(points, "%.16e");
        fh.text("))\n");
    }

    py::dict meshio_to_ansys_type("triangle"_a = 1, "tetra"_a = 2, "quad"_a = 3, "hexahedron"_a = 4, "pyramid"_a = 5,
                                  "wedge"_a = 6);
    py::dict binary_dtypes;
    binary_dtypes[np.attr("dtype")("int32")] = "2012";
    binary_dtypes[np.attr("dtype")("int64")] = "3012";
    py::object first_index = py::int_(1);
    for (py::handle block : mesh.attr("cells")) {
        py::object cell_type = block.attr("type");
        py::object values = block.attr("data");
        const std::string key = binary ? text(binary_dtypes[values.attr("dtype")]) : "12";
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
        py::object shifted = values + first_node_index;
        if (binary) {
            fh.raw(np.attr("ascontiguousarray")(shifted));
            fh.text("\n)End of Binary Section " + key + ")\n");
        } else {
            fh.table(shifted, "%x");
            fh.text("))\n");
        }
        first_index = last_index + py::int_(1);
    }
    fh.close();
}

}  // namespace quorvex::ansys
