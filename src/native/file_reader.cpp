/*
 * Implements FileReader's buffered reading. read_some issues one read() inside a host wait, shows
 * the bytes to the observer and then reaches a checkpoint; read_all repeats it until n bytes or
 * end of file. fill slides the unread bytes buffer_[pos_, end_) to the front, adds the dropped
 * bytes to consumed_ so tell() is unchanged, and appends one read. The line readers call fill
 * until a line end or end of file shows up. read and read_rest copy what the buffer holds and take
 * the rest straight from the descriptor.
 */
#include "native/file_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorvex::native {

FileReader::FileReader(int fd, Host& host, std::size_t chunk)
    : fd_(fd), host_(host), buffer_(chunk), chunk_(chunk) {}

std::size_t FileReader::read_some(char* out, std::size_t n) {
    for (;;) {
        ssize_t r;
        {
            // The wait scope closes before the observer and checkpoint run, so both run outside
            // the wait.
            const Waiting waiting(host_);
            r = ::read(fd_, out, n);
        }
        if (r > 0) {
            if (observer_) observer_(std::string_view(out, static_cast<std::size_t>(r)));
            host_.checkpoint();
            return static_cast<std::size_t>(r);
        }
        // A zero return is end of file; eof_ then keeps read_all, fill and read_rest from reading
        // again.
        if (r == 0) {
            eof_ = true;
            return 0;
        }
        // errno is saved first because checkpoint() may change it; after EINTR the loop retries
        // the read.
        const int error = errno;
        // A signal cut the wait short: its handler may end the reading.
        if (error == EINTR) host_.checkpoint();
        else throw std::system_error(error, std::generic_category());
    }
}

std::size_t FileReader::read_all(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n && !eof_) got += read_some(out + got, n - got);
    return got;
}

bool FileReader::fill() {
    // Compaction: with pos_ = 100 and end_ = 150, 50 bytes move to the front, consumed_ grows by
    // 100, and end_ becomes 50.
    if (pos_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        consumed_ += static_cast<std::int64_t>(pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (eof_) return false;
    // A full buffer with no line end doubles, and want is then bounded by the free space.
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);  // one very long line
    const std::size_t want = std::min(chunk_, buffer_.size() - end_);
    // What a pipe has so far will do: a line may be complete in it.
    const std::size_t got = read_some(buffer_.data() + end_, want);
    end_ += got;
    // False only at end of file, since read_some returns 0 only then.
    return got > 0;
}

std::string_view FileReader::readline() {
    // scanned counts from pos_, so it stays valid after fill moves the bytes to the front.
    std::size_t scanned = 0;  // bytes after pos_ known to hold no line end
    for (;;) {
        const char* start = buffer_.data() + pos_;
        const std::size_t avail = end_ - pos_;
        const void* nl = std::memchr(start + scanned, '\n', avail - scanned);
        if (nl) {
            const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
            pos_ += n;
            return {start, n};
        }
        scanned = avail;
        if (!fill()) return take_rest();
    }
}

std::string_view FileReader::readline_universal() {
    std::size_t scanned = 0;
    for (;;) {
        char* start = buffer_.data() + pos_;
        const std::size_t avail = end_ - pos_;
        const char* from = start + scanned;
        const void* nl = std::memchr(from, '\n', avail - scanned);
        const std::size_t nl_at = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
        // The '\r' search stops at the first '\n', so whichever comes first ends the line.
        const void* cr = std::memchr(from, '\r', nl_at - scanned);
        const std::size_t at = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - start) : nl_at;
        if (at == avail) {
            scanned = avail;
            if (!fill()) return take_rest();
            continue;
        }
        // scanned = at makes the next pass find this same '\r'; at end of file the line then ends
        // at it.
        if (start[at] == '\r' && at + 1 == avail && !eof_) {
            // Whether a '\n' follows decides where the next line starts.
            scanned = at;
            fill();
            continue;
        }
        pos_ += at + 1;
        if (start[at] == '\r') {
            // For "a\r\nb", at = 1 and pos_ becomes 2; buffer_[2] is '\n', so pos_ becomes 3 and
            // "a\n" is returned.
            start[at] = '\n';
            if (pos_ < end_ && buffer_[pos_] == '\n') ++pos_;
        }
        return {start, at + 1};
    }
}

std::string_view FileReader::take_rest() {
    const std::string_view rest(buffer_.data() + pos_, end_ - pos_);
    pos_ = end_;
    return rest;
}

std::size_t FileReader::read(void* out, std::size_t n) {
    char* dst = static_cast<char*>(out);
    const std::size_t buffered = std::min(n, end_ - pos_);
    std::memcpy(dst, buffer_.data() + pos_, buffered);
    pos_ += buffered;
    if (buffered == n) return n;
    // Large runs go straight from the file into the caller's memory.
    consumed_ += static_cast<std::int64_t>(pos_);
    pos_ = end_ = 0;
    const std::size_t got = read_all(dst + buffered, n - buffered);
    consumed_ += static_cast<std::int64_t>(got);
    return buffered + got;
}

std::int64_t FileReader::bytes_left() {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const off_t offset = ::lseek(fd_, 0, SEEK_CUR);
    if (offset < 0) return -1;
    // Remaining file size plus bytes buffered but not yet handed out; -1 for anything that is not
    // a regular file.
    return static_cast<std::int64_t>(st.st_size - offset) + static_cast<std::int64_t>(end_ - pos_);
}

std::vector<char> FileReader::read_rest() {
    std::vector<char> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_),
                           buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
    // end_ covers both the bytes handed out before and those just copied into rest.
    consumed_ += static_cast<std::int64_t>(end_);
    pos_ = end_ = 0;
    while (!eof_) {
        const std::size_t old = rest.size();
        // rest grows by a chunk, then shrinks to what actually came.
        rest.resize(old + chunk_);
        rest.resize(old + read_all(rest.data() + old, chunk_));
        consumed_ += static_cast<std::int64_t>(rest.size() - old);
    }
    return rest;
}

}  // namespace quorvex::native
