// Files opened through the interpreter and read or written natively.
//
// The built-in open() decides what a file name means and raises its own
// errors; the bytes then move natively through the file's descriptor or in
// large blocks through its write().
#pragma once

#include <unistd.h>

#include <utility>

#include "native/out_buffer.hpp"
#include "runtime/python.hpp"

namespace quorvex::rt {

// A descriptor of the system's, closed with the object.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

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
// Blocks may come from code that runs without the interpreter's lock: the
// sink takes it, and lets pending signals raise after each block.
class FileSink final : public native::Sink {
public:
    explicit FileSink(py::object file, bool text = false) : write_(file.attr("write")), text_(text) {}
    void write(const char* data, std::size_t size) override;

private:
    void hand_on(const char* data, std::size_t size);

    py::object write_;
    bool text_;
    std::string carry_;
};

// `with open(filename, mode) as fh:` for a file that text is formatted into
// natively ("wb" or "wt"); what was written before an error stays in it.
class OutputFile {
public:
    OutputFile(py::handle filename, const char* mode);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    native::OutBuffer& out() { return out_; }
    void text(std::string_view s) { out_.append(s); }
    const py::object& file() const { return file_.file(); }
    // fh.write(data) after what is buffered.
    void write(py::handle data);
    void close();

private:
    OpenedFile file_;
    FileSink sink_;
    native::OutBuffer out_;
};

// print(text) through `print`, then standard output flushed: a line that
// reports what was done.  An output that takes no more (its reader gone,
// its terminal hung up) is no failure of what is reported: the line is
// dropped, and standard output leads nowhere from then on, so that neither
// later lines nor the interpreter's own flush at exit fail on it.  An I/O
// error of a file or pipe is a failure.
void print_line(py::handle print, py::handle text);

}  // namespace quorvex::rt
