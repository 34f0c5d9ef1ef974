// Files opened through the interpreter and read or written natively.
//
// The built-in open() decides what a file name means and raises its own
// errors; the bytes then move natively through the file's descriptor or in
// large blocks through its write().
#pragma once

#include "native/out_buffer.hpp"
#include "runtime/python.hpp"

namespace quorvex::rt {

// `with open(filename, mode) as f:`; the file is closed however the scope
// ends.
class OpenedFile {
public:
    OpenedFile(py::handle filename, const char* mode);
    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    const py::object& file() const { return file_; }
    int fd() const;  // of the underlying raw file
    // Closes now, reporting a failure to close.
    void close();

private:
    py::object file_;
};

// Hands blocks of bytes to a Python file's write(); to a text file as
// str, with a character cut by the end of a block kept for the next one.
class FileSink final : public native::Sink {
public:
    explicit FileSink(py::object file, bool text = false) : write_(file.attr("write")), text_(text) {}
    void write(const char* data, std::size_t size) override;

private:
    py::object write_;
    bool text_;
    std::string carry_;
};

}  // namespace quorvex::rt
