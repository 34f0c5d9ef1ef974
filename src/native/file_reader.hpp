// Buffered reading of an open file descriptor: lines, single bytes and
// raw runs, with a bounded buffer whatever the file size.  Every read()
// waits through the host, and every chunk ends at a host checkpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "native/host.hpp"

namespace quorvex::native {

class FileReader {
public:
    // Reads from the descriptor's current offset; the descriptor stays open.
    explicit FileReader(int fd, Host& host = standalone(), std::size_t chunk = std::size_t{1} << 20);

    // The next line up to and including its '\n' (without one at the end of
    // the file); empty at the end of the file.  The view lives until the
    // next call.
    std::string_view readline();

    // The next line with universal newlines: '\n', '\r' and "\r\n" all end
    // a line and come back as a single '\n'.
    std::string_view readline_universal();

    // The next byte, or -1 at the end of the file.
    int read_byte() {
        if (pos_ == end_ && !fill()) return -1;
        return static_cast<unsigned char>(buffer_[pos_++]);
    }

    // Copies up to n bytes; fewer only at the end of the file.
    std::size_t read(void* out, std::size_t n);

    // Bytes left from the current position to the end of the file, where
    // the descriptor is a regular file; else reads them all to find out.
    std::vector<char> read_rest();
    std::int64_t bytes_left();

    // Offset of the next byte to read, from where reading started.
    std::int64_t tell() const { return consumed_ + static_cast<std::int64_t>(pos_); }

    // Called with every run of bytes as it comes from the file, before any
    // of it is handed out; it may throw to stop the reading.
    void observe(std::function<void(std::string_view)> observer) { observer_ = std::move(observer); }

private:
    bool fill();                       // more data at pos_..end_; false at EOF
    std::size_t read_some(char* out, std::size_t n);  // one read(); 0 at EOF
    std::size_t read_all(char* out, std::size_t n);   // fewer than n only at EOF
    std::string_view take_rest();      // what is left at the end of the file

    int fd_;
    Host& host_;
    std::vector<char> buffer_;
    std::size_t chunk_;
    std::size_t pos_ = 0, end_ = 0;
    std::int64_t consumed_ = 0;        // bytes dropped from the buffer's front
    bool eof_ = false;
    std::function<void(std::string_view)> observer_;
};

}  // namespace quorvex::native
