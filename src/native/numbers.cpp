/*
 * Parses number text into double or int64 under a narrow plain grammar, and formats integers and
 * floats into a caller's buffer. The parsers check the whole text with is_plain_decimal or
 * digit_value before converting, and reject rather than guess on anything else. Float formatting
 * is done in two stages: shortest_digits takes the shortest round-trip digits and decimal exponent
 * from std::to_chars, and lay_out places them either positionally or in exponent notation.
 * format_repr and format_float32_str differ only in the float type they take digits from and in
 * the range they lay out positionally.
 */
#include "native/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quorvex::native {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Letters map to 10 through 35 before the base check, so one test rejects both non-digits and
// digits too large for the base: 'f' is 15 in base 16 but -1 in base 10, and the 'x' of a 0x
// prefix is 33, which is always rejected.
int digit_value(char c, int base) noexcept {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return -1;
    return d < base ? d : -1;
}

// True when [p, end) is [+-]?(d+(.d*)?|.d+)([eE][+-]?d+)? exactly.
bool is_plain_decimal(const char* p, const char* end) noexcept {
    // count adds the integer and fraction digits together, so "5." and ".5" pass while ".", "+"
    // and "" fail. An exponent marker needs at least one digit after it, so "1e" and "1e+" fail.
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* digits = p;
    while (p < end && is_digit(*p)) ++p;
    std::size_t count = static_cast<std::size_t>(p - digits);
    if (p < end && *p == '.') {
        ++p;
        const char* fraction = p;
        while (p < end && is_digit(*p)) ++p;
        count += static_cast<std::size_t>(p - fraction);
    }
    if (count == 0) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        const char* exponent = p;
        while (p < end && is_digit(*p)) ++p;
        if (p == exponent) return false;
    }
    return p == end;
}

char* copy(char* out, const char* text) noexcept {
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
}

// The exponent always gets at least two digits and an explicit sign: e = 5 gives "e+05", e = -123
// gives "e-123". Four bytes of room covers any double exponent.
char* exponent(char* out, int e) noexcept {
    *out++ = 'e';
    *out++ = e < 0 ? '-' : '+';
    if (e < 0) e = -e;
    if (e < 10) *out++ = '0';
    return std::to_chars(out, out + 4, e).ptr;
}

// The shortest round-trip digits of a finite non-zero value, without sign
// or point, and the decimal exponent of the first digit.
template <class T>
int shortest_digits(T v, char* digits, int& count) noexcept {
    // Scientific to_chars without a precision gives the shortest round-trip digits, e.g. 1234.5
    // becomes "1.2345e+03": the digits "12345", count 5, return 3. The '+' is skipped because
    // from_chars does not accept a leading plus sign.
    char buf[max_chars];
    char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    const char* p = buf;
    if (*p == '-') ++p;
    count = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[count++] = *p;
    int e = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, e);
    return e;
}

// Lays out shortest digits either positionally (with at least one digit
// after the point) or in exponent notation without a trailing point.
char* lay_out(char* out, bool negative, const char* digits, int count, int e, bool positional) noexcept {
    if (negative) *out++ = '-';
    if (!positional) {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, count - 1);
            out += count - 1;
        }
        return exponent(out, e);
    }
    // Worked cases: digits "12345" with e = 3 give point 4 and "1234.5"; digits "15" with e = -3
    // give point -2 and "0.0015"; digits "12" with e = 5 give point 6, which is at least count, so
    // "120000.0".
    const int point = e + 1;  // digits before the point
    if (point <= 0) {
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', -point);
        out += -point;
        std::memcpy(out, digits, count);
        return out + count;
    }
    if (point >= count) {
        std::memcpy(out, digits, count);
        out += count;
        std::memset(out, '0', point - count);
        out += point - count;
        return copy(out, ".0");
    }
    std::memcpy(out, digits, point);
    out += point;
    *out++ = '.';
    std::memcpy(out, digits + point, count - point);
    return out + (count - point);
}

template <class T>
char* format_special(char* out, T v) noexcept {
    // Every NaN prints as "nan" whatever its sign bit, while infinity keeps its sign.
    if (std::isnan(v)) return copy(out, "nan");
    return copy(out, v < 0 ? "-inf" : "inf");
}

}  // namespace

std::optional<double> parse_plain_double(std::string_view s) noexcept {
    const char* p = s.data();
    const char* end = p + s.size();
    // The grammar check comes first because from_chars in general format would also accept "inf",
    // "nan" and hexadecimal-looking forms, which must stay "not plain".
    if (!is_plain_decimal(p, end)) return std::nullopt;
    if (*p == '+') ++p;  // from_chars takes no plus sign
    double v;
    const auto r = std::from_chars(p, end, v, std::chars_format::general);
    // Overflow and underflow have their own results in float(); leave them to it.
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parse_plain_int(std::string_view s, int base) noexcept {
    const char* p = s.data();
    const char* end = p + s.size();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // An empty string or a lone sign has no digits and is rejected.
    if (p == end) return std::nullopt;
    std::uint64_t v = 0;
    // So few digits cannot leave 63 bits: no overflow test per digit.
    if (end - p <= (base == 16 ? 15 : 18)) {
        for (; p < end; ++p) {
            const int d = digit_value(*p, base);
            if (d < 0) return std::nullopt;
            v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        }
        return negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    }
    // A negative value may reach 2^63, so -9223372036854775808 parses while 9223372036854775808 is
    // rejected. The test v > (limit - d) / base is the overflow check for v * base + d > limit,
    // done without computing the product.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (; p < end; ++p) {
        const int d = digit_value(*p, base);
        if (d < 0) return std::nullopt;
        if (v > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

char* format_exp16(char* out, double v) noexcept {
    if (!std::isfinite(v)) return format_special(out, v);
    // A precision of 16 means one digit before the point and sixteen after it, 17 significant
    // digits in all.
    return std::to_chars(out, out + max_chars, v, std::chars_format::scientific, 16).ptr;
}

char* format_hex(char* out, std::uint64_t v) noexcept {
    return std::to_chars(out, out + max_chars, v, 16).ptr;
}

char* format_hex(char* out, std::int64_t v) noexcept {
    if (v >= 0) return format_hex(out, static_cast<std::uint64_t>(v));
    *out++ = '-';
    // Negating in unsigned arithmetic lets the minimum int64 print as -8000000000000000 without
    // signed overflow.
    return format_hex(out, 0 - static_cast<std::uint64_t>(v));
}

char* format_decimal(char* out, std::int64_t v) noexcept {
    return std::to_chars(out, out + max_chars, v).ptr;
}

char* format_decimal(char* out, std::uint64_t v) noexcept {
    return std::to_chars(out, out + max_chars, v).ptr;
}

char* format_repr(char* out, double v) noexcept {
    if (!std::isfinite(v)) return format_special(out, v);
    // Zero is handled here because shortest_digits takes only non-zero values; signbit keeps
    // negative zero as "-0.0".
    if (v == 0) return copy(out, std::signbit(v) ? "-0.0" : "0.0");
    char digits[max_chars];
    int count;
    const int e = shortest_digits(v, digits, count);
    // float_repr_style 'short': positional for 1e-4 <= |v| < 1e16.
    return lay_out(out, v < 0, digits, count, e, e >= -4 && e < 16);
}

char* format_float32_str(char* out, float v, double scientific_from) noexcept {
    if (!std::isfinite(v)) return format_special(out, v);
    if (v == 0) return copy(out, std::signbit(v) ? "-0.0" : "0.0");
    char digits[max_chars];
    int count;
    // The digits come from the float overload, so 0.1f prints as "0.1" and not the longer digits
    // of its double value. Only the magnitude test is done in double.
    const int e = shortest_digits(v, digits, count);
    const double magnitude = std::fabs(static_cast<double>(v));
    return lay_out(out, v < 0, digits, count, e, magnitude >= 1e-4 && magnitude < scientific_from);
}

}  // namespace quorvex::native
