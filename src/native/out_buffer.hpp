// Text formatted into a bounded buffer that is handed on whenever it fills,
// so that writing a large body never holds the whole text in memory.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "native/numbers.hpp"

namespace quorvex::native {

class Sink {
public:
    virtual void write(const char* data, std::size_t size) = 0;

protected:
    ~Sink() = default;
};

class OutBuffer {
public:
    explicit OutBuffer(Sink& sink, std::size_t capacity = std::size_t{1} << 20)
        : sink_(sink), buffer_(capacity + max_chars * 4) {}

    OutBuffer(const OutBuffer&) = delete;
    OutBuffer& operator=(const OutBuffer&) = delete;

    // Room for at least `n` bytes at the returned pointer; `commit` the end.
    char* reserve(std::size_t n) {
        if (buffer_.size() - size_ < n) {
            flush();
            if (buffer_.size() < n) buffer_.resize(n);
        }
        return buffer_.data() + size_;
    }
    void commit(char* end) {
        size_ = static_cast<std::size_t>(end - buffer_.data());
        if (size_ >= buffer_.size() - max_chars * 4) flush();
    }

    void append(std::string_view text) {
        char* p = reserve(text.size());
        std::memcpy(p, text.data(), text.size());
        commit(p + text.size());
    }
    void put(char c) {
        char* p = reserve(1);
        *p = c;
        commit(p + 1);
    }

    void flush() {
        if (size_ == 0) return;
        const std::size_t n = size_;
        size_ = 0;
        sink_.write(buffer_.data(), n);
    }

private:
    Sink& sink_;
    std::vector<char> buffer_;
    std::size_t size_ = 0;
};

}  // namespace quorvex::native
