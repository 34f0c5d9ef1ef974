/*
 * Checks UTF-8 and finds whitespace as Python's str methods do, over byte views. decode validates
 * one sequence; utf8_invalid_offset skips ASCII eight bytes at a time and calls decode for the
 * rest; Utf8Stream::feed carries a sequence cut by a piece's end into the next call. is_blank,
 * strip and split_whitespace step through text with space_length, which answers ASCII inline and
 * decodes other characters through non_ascii_space_length; split_at looks at single bytes only.
 */
#include "native/text.hpp"

#include <algorithm>
#include <cstdint>

namespace quorvex::native {

namespace {

// Decodes one well-formed UTF-8 sequence; returns its length or 0.
std::size_t decode(const unsigned char* p, const unsigned char* end, char32_t& cp) noexcept {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t n;
    char32_t min;
    // C0 and C1 could only start overlong forms and F5 to FF would exceed U+10FFFF, so they fail
    // at once; 80 to BF are continuation bytes and cannot lead.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, min = 0x80, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, min = 0x800, cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by `end` returns 0 like any invalid one; Utf8Stream tells the two
    // apart.
    if (static_cast<std::size_t>(end - p) < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Example: E2 80 A8 gives 2, then 0x80, then (0x80 << 6) | 0x28 = 0x2028, at least 0x800
        // and so accepted.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return n;
}

bool is_unicode_space(char32_t c) noexcept {
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::size_t non_ascii_space_length(const char* p, const char* end) noexcept {
    char32_t cp;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const std::size_t n = decode(u, reinterpret_cast<const unsigned char*>(end), cp);
    // Invalid bytes count as non-space, so the scanners treat them as part of a word.
    return n != 0 && is_unicode_space(cp) ? n : 0;
}

std::size_t utf8_invalid_offset(std::string_view s) noexcept {
    const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = begin + s.size();
    const auto* p = begin;
    while (p < end) {
        // Plain ASCII runs dominate mesh files: check eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            __builtin_memcpy(&word, p, 8);
            // Any byte with its high bit set stops the fast loop; memcpy avoids an unaligned load.
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        char32_t cp;
        const std::size_t n = decode(p, end, cp);
        // The offset is that of the lead byte of the bad or truncated sequence.
        if (n == 0) return static_cast<std::size_t>(p - begin);
        p += n;
    }
    return npos;
}

namespace {

// Length of the sequence that a lead byte starts (1 for a stray byte).
std::size_t sequence_length(unsigned char b) {
    // Only the lead byte is judged; bytes such as C0 or F5 get a length, and decode rejects them
    // once the carried sequence is complete.
    return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
}

}  // namespace

bool Utf8Stream::feed(std::string_view piece) {
    if (!ok_) return false;
    // Complete a sequence left open by the previous piece.
    while (carry_size_ > 0 && carry_size_ < sizeof carry_ && !piece.empty()) {
        carry_[carry_size_++] = piece.front();
        piece.remove_prefix(1);
        if (carry_size_ == sequence_length(static_cast<unsigned char>(carry_[0]))) {
            ok_ = utf8_invalid_offset(std::string_view(carry_, carry_size_)) == npos;
            carry_size_ = 0;
            if (!ok_) return false;
        }
    }
    const std::size_t bad = utf8_invalid_offset(piece);
    if (bad == npos) return true;
    // A sequence cut off by the end of the piece is judged when it is complete.
    const std::string_view tail = piece.substr(bad);
    const std::size_t need = sequence_length(static_cast<unsigned char>(tail[0]));
    // Only a lead byte wanting more bytes than remain, followed by continuation bytes alone, is
    // carried: a piece ending E2 80 needs 3, has 2, and is kept.
    bool open = need > 1 && tail.size() < need;
    for (std::size_t i = 1; open && i < tail.size(); ++i) open = (static_cast<unsigned char>(tail[i]) & 0xC0) == 0x80;
    // Once ok_ is false, every later feed returns false at once.
    if (!open) return ok_ = false;
    carry_size_ = tail.size();
    std::copy(tail.begin(), tail.end(), carry_);
    return true;
}

bool is_blank(std::string_view s) noexcept {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        const std::size_t n = space_length(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

std::string_view strip(std::string_view s) noexcept {
    const char* p = s.data();
    const char* end = p + s.size();
    while (const std::size_t n = space_length(p, end)) p += n;
    // From the back: ASCII bytes stand alone; a character of several bytes
    // is found by stepping back over its continuation bytes.
    while (end > p) {
        const char* last = end - 1;
        while (last > p && (static_cast<unsigned char>(*last) & 0xC0) == 0x80) --last;
        // The whole last character must be one whitespace character; a stray continuation byte or
        // any other character stops the stripping.
        if (space_length(last, end) != static_cast<std::size_t>(end - last)) break;
        end = last;
    }
    return {p, static_cast<std::size_t>(end - p)};
}

void split_whitespace(std::string_view s, std::vector<std::string_view>& out) {
    out.clear();
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        while (const std::size_t n = space_length(p, end)) p += n;
        if (p >= end) break;
        const char* start = p;
        // Words advance a whole character at a time, so space_length is only asked at character
        // starts, never inside a sequence.
        while (p < end && space_length(p, end) == 0) {
            ++p;
            while (p < end && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) ++p;
        }
        out.emplace_back(start, static_cast<std::size_t>(p - start));
    }
}

void split_at(std::string_view s, char sep, std::vector<std::string_view>& out) {
    out.clear();
    const char* start = s.data();
    const char* end = start + s.size();
    for (const char* p = start; p < end; ++p) {
        if (*p == sep) {
            out.emplace_back(start, static_cast<std::size_t>(p - start));
            start = p + 1;
        }
    }
    // The last piece is always pushed: n separators give n + 1 pieces, and empty input gives one
    // empty piece.
    out.emplace_back(start, static_cast<std::size_t>(end - start));
}

}  // namespace quorvex::native
