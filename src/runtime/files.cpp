#include "runtime/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "runtime/errors.hpp"
#include "runtime/lock.hpp"

namespace quorvex::rt {

OpenedFile::OpenedFile(py::handle filename, const char* mode)
    : file_(py::module_::import("builtins").attr("open")(filename, mode)) {}

OpenedFile::~OpenedFile() {
    if (!file_) return;
    // On the way out of an error the error counts, not a failed close.
    rt::quietly([&] { file_.attr("close")(); });
}

int OpenedFile::fd() const { return file_.attr("fileno")().cast<int>(); }

void OpenedFile::close() {
    py::object file = std::move(file_);
    file.attr("close")();
}

void FileSink::write(const char* data, std::size_t size) {
    // Writers format without the lock; the file is the interpreter's.
    const Locked lock;
    hand_on(data, size);
    checkpoint();
}

void FileSink::hand_on(const char* data, std::size_t size) {
    if (text_) {
        carry_.append(data, size);
        // Keep back the bytes of a character that the next block completes.
        std::size_t end = carry_.size();
        for (std::size_t back = 1; back <= 3 && back <= carry_.size(); ++back) {
            const auto c = static_cast<unsigned char>(carry_[carry_.size() - back]);
            if ((c & 0xC0) == 0x80) continue;
            const std::size_t need = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            if (need > back) end = carry_.size() - back;
            break;
        }
        py::object text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(carry_.data(), static_cast<Py_ssize_t>(end), "strict"));
        if (!text) throw py::error_already_set();
        carry_.erase(0, end);
        write_(text);
        return;
    }
    py::object view = py::reinterpret_steal<py::object>(
        PyMemoryView_FromMemory(const_cast<char*>(data), static_cast<Py_ssize_t>(size), PyBUF_READ));
    if (!view) throw py::error_already_set();
    write_(view);
}

OutputFile::OutputFile(py::handle filename, const char* mode)
    : file_(filename, mode), sink_(file_.file(), mode[1] == 't'), out_(sink_) {}

OutputFile::~OutputFile() {
    try {
        out_.flush();
    } catch (...) {
        // The error that ends the writing counts, not one of this flush.
    }
}

void OutputFile::write(py::handle data) {
    out_.flush();
    file_.file().attr("write")(data);
}

void OutputFile::close() {
    out_.flush();
    file_.close();
}

namespace {

// The descriptor of standard output, or -1 where it is not a file of the
// system.
int descriptor(py::handle stdout_) {
    try {
        return stdout_.attr("fileno")().cast<int>();
    } catch (py::error_already_set&) {
        return -1;
    }
}

// A terminal that hung up answers EIO to every call, isatty's too.
bool hung_up_terminal(py::handle stdout_) {
    const int fd = descriptor(stdout_);
    if (fd < 0) return false;
    errno = 0;
    return isatty(fd) || errno == EIO;
}

// A reader gone, or a terminal hung up; EIO of a file or pipe is a real
// error.
bool output_closed(py::error_already_set& e, py::handle stdout_) {
    if (e.matches(PyExc_BrokenPipeError)) return true;
    if (!e.matches(PyExc_OSError)) return false;
    py::object number = e.value().attr("errno");
    return !number.is_none() && number.cast<int>() == EIO && hung_up_terminal(stdout_);
}

// What is still buffered for standard output, and all that follows, goes
// to the null device.
void discard_standard_output(py::handle stdout_) {
    py::module_ os = py::module_::import("os");
    const int fd = descriptor(stdout_);
    if (fd < 0) return;  // nothing at exit to fail on
    py::object null = os.attr("open")(os.attr("devnull"), O_WRONLY);
    os.attr("dup2")(null, fd);
    os.attr("close")(null);
}

}  // namespace

void print_line(py::handle print, py::handle text) {
    py::object stdout_ = py::module_::import("sys").attr("stdout");
    try {
        print(text);
        if (!stdout_.is_none()) stdout_.attr("flush")();
    } catch (py::error_already_set& e) {
        if (!output_closed(e, stdout_)) throw;
        discard_standard_output(stdout_);
    }
}

}  // namespace quorvex::rt
