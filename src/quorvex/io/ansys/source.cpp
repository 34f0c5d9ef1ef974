/*
 * Implements the two Source variants: one reads a native file descriptor through a FileReader, the
 * other calls a Python file object's readline() and read() and NumPy's fromfile() while holding
 * the interpreter lock. Text from either one is checked as UTF-8 and raises a decode error when it
 * is not valid. The native read_char rejects any byte at or above 0x80, while the Python one
 * returns `other` when the decoded text is longer than one byte. Callers build them through
 * native_source and python_source and use them only as Source.
 */
#include "quorvex/io/ansys/source.hpp"

#include "native/text.hpp"
#include "runtime/arrays.hpp"
#include "runtime/errors.hpp"
#include "runtime/lock.hpp"

namespace quorvex::ansys {

namespace {

// Returns the view unchanged when all of it is valid UTF-8; any invalid sequence raises a decode
// error that carries the whole input.
std::string_view checked_utf8(std::string_view bytes) {
    if (native::utf8_invalid_offset(bytes) != native::npos) rt::raise_decode_error(bytes);
    return bytes;
}

// A byte below 0x80 is a complete ASCII character, and negative values also pass through
// unchanged; a single byte at or above 0x80 cannot decode on its own, so it raises.
int checked_char(int byte) {
    if (byte >= 0x80) {
        const char c = static_cast<char>(byte);
        rt::raise_decode_error(std::string_view(&c, 1));
    }
    return byte;
}

class NativeSource final : public Source {
public:
    NativeSource(const rt::Env& env, int fd) : env_(env), reader_(fd, rt::interpreter_host()) {}

    std::string_view readline() override { return checked_utf8(reader_.readline()); }

    int read_char() override { return checked_char(reader_.read_byte()); }

    // NumPy's fromfile: a new array of `count` items (all that is left when
    // negative), shortened when the file ends first.
    py::object read_array(py::handle dtype, py::handle count_object) override {
        py::object np = env_.global("np");
        // A result of -1 with an error set means the conversion failed; -1 without an error is a
        // real request to read everything.
        const Py_ssize_t count = PyLong_AsSsize_t(count_object.ptr());
        if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
        const auto itemsize = np.attr("dtype")(dtype).attr("itemsize").cast<std::size_t>();
        Py_ssize_t n = count;
        if (n < 0) {
            // A negative bytes_left means the size is unknown, so the rest is read and trimmed to
            // whole items. Otherwise, 100 bytes left with itemsize 8 gives n = 12.
            const std::int64_t left = reader_.bytes_left();
            if (left < 0) return from_bytes(np, dtype, reader_.read_rest(), itemsize);
            n = static_cast<Py_ssize_t>(static_cast<std::size_t>(left) / itemsize);
        }
        py::object array = np.attr("empty")(n, "dtype"_a = dtype);
        const rt::ArrayMemory memory(array);
        // The byte count is divided down to whole items, so a partial item at the end of the file
        // is not counted.
        const std::size_t got = reader_.read(memory.data<char>(), memory.bytes()) / itemsize;
        if (got < static_cast<std::size_t>(n)) return array[py::slice(0, static_cast<Py_ssize_t>(got), 1)];
        return array;
    }

private:
    py::object from_bytes(py::handle np, py::handle dtype, const std::vector<char>& bytes, std::size_t itemsize) {
        // Only whole items are copied: 13 bytes of int32 give 3 items from 12 bytes.
        const std::size_t n = bytes.size() / itemsize;
        py::object array = np.attr("empty")(n, "dtype"_a = dtype);
        const rt::ArrayMemory memory(array);
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n * itemsize), memory.data<char>());
        return array;
    }

    const rt::Env& env_;
    native::FileReader reader_;
};

class PythonSource final : public Source {
public:
    PythonSource(const rt::Env& env, py::handle file)
        : env_(env), file_(py::reinterpret_borrow<py::object>(file)) {}

    // The reader may have released the lock for its loops; the file is the
    // interpreter's.
    std::string_view readline() override {
        // The lock is taken here because the caller may be running without it.
        const rt::Locked lock;
        // Kept in a member so the returned view still points into a live object after this call
        // returns.
        line_ = file_.attr("readline")();
        return decoded(line_);
    }

    int read_char() override {
        const rt::Locked lock;
        byte_ = file_.attr("read")(1);
        const std::string_view text = decoded(byte_);
        // An empty read means the end of the file.
        if (text.empty()) return end;
        return text.size() == 1 ? static_cast<unsigned char>(text[0]) : other;
    }

    py::object read_array(py::handle dtype, py::handle count) override {
        const rt::Locked lock;
        return env_.global("np").attr("fromfile")(file_, "count"_a = count, "dtype"_a = dtype);
    }

private:
    // `.decode()` of what the file gave: bytes natively, anything else
    // through its own decode().
    std::string_view decoded(py::object& raw) {
        // Raw bytes are checked and viewed in place; `raw` is the member that keeps them alive.
        if (PyBytes_Check(raw.ptr())) return checked_utf8(std::string_view(PyBytes_AS_STRING(raw.ptr()),
                                                                           static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr()))));
        // `raw` is replaced by the decoded str, so the UTF-8 buffer that the view points into
        // stays owned by the member.
        raw = raw.attr("decode")();
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(raw.ptr(), &size);
        // A null result means the str could not be encoded as UTF-8.
        if (!text) throw py::error_already_set();
        return std::string_view(text, static_cast<std::size_t>(size));
    }

    const rt::Env& env_;
    py::object file_;
    py::object line_, byte_;  // keep the current text alive
};

}  // namespace

std::unique_ptr<Source> native_source(const rt::Env& env, int fd) { return std::make_unique<NativeSource>(env, fd); }

std::unique_ptr<Source> python_source(const rt::Env& env, py::handle file) {
    return std::make_unique<PythonSource>(env, file);
}

}  // namespace quorvex::ansys
