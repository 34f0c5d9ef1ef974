/*
 * Checks the native number routines against the interpreter's own spellings. parse_plain_double
 * and parse_plain_int accept only a narrow plain form and return an empty optional for anything
 * else. The format_ functions write into a caller's buffer of max_chars bytes and return a pointer
 * just past the last character. Expected texts follow printf's %.16e, Python's repr and NumPy's
 * float32 str layouts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "native/numbers.hpp"

namespace quorvex::native {
namespace {

// Works for any formatter that takes a buffer and a value and returns the end pointer. The string
// is built from buf up to that pointer, so no terminating zero is needed.
template <class F, class T>
std::string text(F format, T v) {
    // The buffer is sized by max_chars, the bound these tests rely on for every formatter.
    char buf[max_chars];
    return std::string(buf, format(buf, v));
}

TEST(Numbers, PlainDecimalsParseExactly) {
    EXPECT_EQ(parse_plain_double("1.5"), 1.5);
    EXPECT_EQ(parse_plain_double("+2"), 2.0);
    EXPECT_EQ(parse_plain_double("-0.5e-3"), -0.0005);
    EXPECT_EQ(parse_plain_double(".5"), 0.5);
    EXPECT_EQ(parse_plain_double("5."), 5.0);
    EXPECT_EQ(parse_plain_double("1E+2"), 100.0);
    // 0.1 must round to the same nearest double that the compiler gives the literal.
    EXPECT_EQ(parse_plain_double("0.1"), 0.1);
    // A subnormal value just below the smallest normal double.
    EXPECT_EQ(parse_plain_double("2.2250738585072011e-308"), 2.2250738585072011e-308);
    // signbit shows that the minus sign survives on zero, which == cannot tell because -0.0 ==
    // 0.0.
    EXPECT_TRUE(std::signbit(*parse_plain_double("-0.0")));
}

TEST(Numbers, UnusualDecimalsAreLeftToTheInterpreter) {
    // Each of these yields no value: an empty text, signs or points without digits, an exponent
    // without digits, separators, special names, surrounding spaces, hex, an exponent beyond the
    // double range in either direction, and a fullwidth digit.
    for (const char* s : {"", "+", ".", "e5", "1e", "1e+", "+-1", "1_0", "inf", "nan", "1.5 ", " 1", "0x10", "1e400",
                          "1e-400", "１"})
        EXPECT_FALSE(parse_plain_double(s).has_value()) << s;
}

TEST(Numbers, PlainIntegers) {
    // Hex digits are accepted in either case.
    EXPECT_EQ(parse_plain_int("1F4", 16), 500);
    EXPECT_EQ(parse_plain_int("1f4", 16), 500);
    EXPECT_EQ(parse_plain_int("-a", 16), -10);
    EXPECT_EQ(parse_plain_int("+007", 10), 7);
    EXPECT_EQ(parse_plain_int("7fffffffffffffff", 16), std::numeric_limits<std::int64_t>::max());
    // The sign is written before the magnitude, so the minimum is spelled -8000000000000000 rather
    // than as a two's complement bit pattern.
    EXPECT_EQ(parse_plain_int("-8000000000000000", 16), std::numeric_limits<std::int64_t>::min());
    // Around the number of digits that cannot overflow.
    EXPECT_EQ(parse_plain_int("fffffffffffffff", 16), 0xfffffffffffffff);
    // The leading zero makes sixteen hex digits whose value still fits.
    EXPECT_EQ(parse_plain_int("-0fffffffffffffff", 16), -0xfffffffffffffff);
    // Eighteen nines, below 10^18, cannot overflow int64_t.
    EXPECT_EQ(parse_plain_int("999999999999999999", 10), 999999999999999999);
    EXPECT_EQ(parse_plain_int("9223372036854775807", 10), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parse_plain_int("-9223372036854775808", 10), std::numeric_limits<std::int64_t>::min());
    // One past the maximum must fail rather than wrap.
    EXPECT_FALSE(parse_plain_int("9223372036854775808", 10).has_value());
    // A bad digit in the last place is still caught at a length where overflow is possible.
    EXPECT_FALSE(parse_plain_int("fffffffffffffffg", 16).has_value());
    // Without a minus, 8000000000000000 is 2^63, one past the maximum. A 0x prefix, separators, a
    // point and spaces are refused as well.
    for (const char* s : {"", "-", "8000000000000000", "0x1f", "1_0", "g", "1.0", " 1"})
        EXPECT_FALSE(parse_plain_int(s, 16).has_value()) << s;
    // Digits are checked against the base, so a is not a decimal digit.
    EXPECT_FALSE(parse_plain_int("a", 10).has_value());
}

TEST(Numbers, Exp16IsPrintfs) {
    // There are always sixteen digits after the point and at least two exponent digits.
    EXPECT_EQ(text(format_exp16, 0.0), "0.0000000000000000e+00");
    EXPECT_EQ(text(format_exp16, 1.0), "1.0000000000000000e+00");
    // The last digit shows the binary error in -0.1.
    EXPECT_EQ(text(format_exp16, -0.1), "-1.0000000000000001e-01");
    EXPECT_EQ(text(format_exp16, 1e300), "1.0000000000000001e+300");
    EXPECT_EQ(text(format_exp16, 5e-324), "4.9406564584124654e-324");
    EXPECT_EQ(text(format_exp16, std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(text(format_exp16, -std::numeric_limits<double>::infinity()), "-inf");
    // NaN prints as nan, with its sign dropped.
    EXPECT_EQ(text(format_exp16, -std::numeric_limits<double>::quiet_NaN()), "nan");
    char buf[max_chars];
    // For ordinary values, the result must equal snprintf's %.16e byte for byte.
    for (double v : {0.1, 123456.789, -3.25e-7, 6.02214076e23}) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.16e", v);
        EXPECT_EQ(std::string(buf, format_exp16(buf, v)), expected);
    }
}

TEST(Numbers, HexAndDecimal) {
    // format_hex has signed and unsigned overloads, so the function pointer type given to text
    // picks one.
    EXPECT_EQ(text<char* (*)(char*, std::int64_t)>(format_hex, 10), "a");
    EXPECT_EQ(text<char* (*)(char*, std::int64_t)>(format_hex, -255), "-ff");
    // The most negative value is written as a minus and its magnitude, a magnitude that int64_t
    // itself cannot hold.
    EXPECT_EQ(text<char* (*)(char*, std::int64_t)>(format_hex, std::numeric_limits<std::int64_t>::min()),
              "-8000000000000000");
    // The unsigned overload prints all 64 bits with no sign.
    EXPECT_EQ(text<char* (*)(char*, std::uint64_t)>(format_hex, ~std::uint64_t{0}), "ffffffffffffffff");
    EXPECT_EQ(text<char* (*)(char*, std::int64_t)>(format_decimal, -42), "-42");
}

TEST(Numbers, ReprIsShortestWithPythonsLayout) {
    struct Case {
        double v;
        const char* repr;
    };
    // The layout is Python's repr: the shortest digits that read back to the same double. Decimal
    // exponents from -4 to 15 use fixed notation with a trailing .0, and the rest use exponent
    // form with at least two digits, as 1e-05 and 1e+16 show.
    const Case cases[] = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {0.5, "0.5"}, {1e-05, "1e-05"}, {0.0001, "0.0001"},
        {1e16, "1e+16"}, {9999999999999998.0, "9999999999999998.0"}, {123456789.0, "123456789.0"},
        {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"}, {-2.5e-07, "-2.5e-07"}, {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {100.0, "100.0"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(format_repr, c.v), c.repr) << c.repr;
}

TEST(Numbers, Float32StrFollowsNumpy) {
    // NumPy up to 2.2 turns to exponent notation at 1e16, later ones at 1e6.
    struct Case {
        float v;
        double scientific_from;
        const char* str;
    };
    // scientific_from is the magnitude at which exponent notation starts. So 1.2345678e15 is fixed
    // under 1e16 and exponential under 1e6, while 1e-04 and 0.0002 fall on either side of a
    // small-value switch that is the same under both settings.
    const Case cases[] = {
        {0.0f, 1e16, "0.0"}, {1.0f, 1e16, "1.0"}, {0.1f, 1e16, "0.1"}, {-2.5f, 1e16, "-2.5"}, {1e-4f, 1e16, "1e-04"},
        {2e-4f, 1e16, "0.0002"}, {1e16f, 1e16, "1e+16"}, {1.2345678e15f, 1e16, "1234567800000000.0"},
        {3.4028235e38f, 1e16, "3.4028235e+38"}, {999999.94f, 1e6, "999999.94"}, {-1e6f, 1e6, "-1e+06"},
        {1.2345678e15f, 1e6, "1.2345678e+15"}, {2e-4f, 1e6, "0.0002"}, {1e-4f, 1e6, "1e-04"},
    };
    for (const auto& c : cases) {
        char buf[max_chars];
        EXPECT_EQ(std::string(buf, format_float32_str(buf, c.v, c.scientific_from)), c.str) << c.str;
    }
}

}  // namespace
}  // namespace quorvex::native
