// Text scanning as the interpreter sees it: UTF-8 validity and the whitespace
// of str.split(), str.strip() and the regular expression \s.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorvex::native {

inline constexpr std::size_t npos = std::string_view::npos;

inline bool is_ascii_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// space_length() for a character that does not start with an ASCII byte.
std::size_t non_ascii_space_length(const char* p, const char* end) noexcept;

// Byte length of the whitespace character that starts at `p`, or 0.  Inline
// for ASCII: the scanners call it for every byte of a mesh file.
inline std::size_t space_length(const char* p, const char* end) noexcept {
    if (p >= end) return 0;
    if (static_cast<unsigned char>(*p) < 0x80) return is_ascii_space(*p) ? 1 : 0;
    return non_ascii_space_length(p, end);
}

// Offset of the first byte that is not part of valid UTF-8, or npos.
std::size_t utf8_invalid_offset(std::string_view s) noexcept;

// Checks UTF-8 that arrives in pieces; a sequence may span two pieces.
class Utf8Stream {
public:
    // False once anything fed so far is not UTF-8.
    bool feed(std::string_view piece);
    // False when the stream ends inside a sequence.
    bool finish() const { return ok_ && carry_size_ == 0; }

private:
    bool ok_ = true;
    char carry_[4];
    std::size_t carry_size_ = 0;
};

// True when the text holds only whitespace (or nothing).
bool is_blank(std::string_view s) noexcept;

// The text without leading and trailing whitespace.
std::string_view strip(std::string_view s) noexcept;

// Splits at runs of whitespace, dropping empty pieces, like str.split().
void split_whitespace(std::string_view s, std::vector<std::string_view>& out);

// Splits at every single `sep`, keeping empty pieces, like str.split(sep).
void split_at(std::string_view s, char sep, std::vector<std::string_view>& out);

}  // namespace quorvex::native
