// Number parsing and formatting with the interpreter's results.
//
// The parsers take only the plain forms and say "not plain" for anything
// else (underscores, inf, a 0x prefix, non-ASCII digits, overflow), so that
// the caller can hand such a token to the interpreter itself.  Formatting
// writes into a caller's buffer of at least `max_chars` bytes and returns
// the end of what it wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvex::native {

inline constexpr int max_chars = 40;

// [+-]? digits with an optional point and exponent, as float() reads it.
std::optional<double> parse_plain_double(std::string_view s) noexcept;

// [+-]? digits in base 10 or 16, as int(s, base) reads it, within int64.
std::optional<std::int64_t> parse_plain_int(std::string_view s, int base) noexcept;

// printf's "%.16e", with the interpreter's "nan" for every NaN.
char* format_exp16(char* out, double v) noexcept;

// printf's "%x" of the value, with a minus sign for negative values.
char* format_hex(char* out, std::int64_t v) noexcept;
char* format_hex(char* out, std::uint64_t v) noexcept;

char* format_decimal(char* out, std::int64_t v) noexcept;
char* format_decimal(char* out, std::uint64_t v) noexcept;

// repr() of a float: the shortest text that reads back to the same value.
char* format_repr(char* out, double v) noexcept;

// str() of a NumPy float32 scalar: the shortest text that reads back to
// the same float32, laid out by NumPy's rules: positional from 1e-4 up to
// below `scientific_from`, in exponent notation elsewhere.  That limit
// depends on the NumPy release and its print options.
char* format_float32_str(char* out, float v, double scientific_from) noexcept;

}  // namespace quorvex::native
