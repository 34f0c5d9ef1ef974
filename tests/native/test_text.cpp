/*
 * Tests text helpers that behave like Python's str. space_length measures one whitespace character
 * at a pointer. split_whitespace, strip and is_blank treat that same Unicode set as whitespace,
 * while split_at cuts on a single byte and keeps empty pieces. utf8_invalid_offset finds where the
 * first invalid sequence starts, and Utf8Stream checks text fed in pieces, carrying an unfinished
 * sequence across feed calls until finish.
 */
#include <gtest/gtest.h>

#include "native/text.hpp"

namespace quorvex::native {
namespace {

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    split_whitespace(s, out);
    return out;
}

TEST(Text, WhitespaceIsTheInterpretersSet) {
    // Every character str.isspace() accepts, in UTF-8, and a few it does not.
    const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", "\x1c", "\x1f", " ", "\xc2\x85", "\xc2\xa0",
                            "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
                            "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    // Each listed character is consumed whole, so the length equals its full byte count.
    for (std::string_view s : spaces) EXPECT_EQ(space_length(s.data(), s.data() + s.size()), s.size()) << s;
    const char* others[] = {"a", "\x1b", "\xe2\x80\x8b" /* zero width space */, "\xc2", "\xe1\xa0\x8e" /* U+180E */};
    // Zero means no whitespace starts here, even for a lone lead byte \xc2 whose sequence is cut
    // short.
    for (std::string_view s : others) EXPECT_EQ(space_length(s.data(), s.data() + s.size()), 0u) << s;
}

TEST(Text, SplitAndStripLikeStr) {
    // Runs of whitespace and leading or trailing whitespace produce no empty words.
    EXPECT_EQ(words("  1 2\t\t3\r\n"), (std::vector<std::string_view>{"1", "2", "3"}));
    EXPECT_EQ(words("a\xc2\xa0" "b\xe3\x80\x80"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_TRUE(words(" \r\n").empty());
    EXPECT_EQ(strip("  x y \xe2\x80\xa8\n"), "x y");
    // A multibyte character that is not a space is kept, even though its bytes are not ASCII.
    EXPECT_EQ(strip("\xc3\xa9 "), "\xc3\xa9");
    EXPECT_TRUE(is_blank(" \t\r\n\xc2\xa0"));
    EXPECT_FALSE(is_blank(" ."));

    std::vector<std::string_view> parts;
    // Unlike the whitespace split, every separator counts, so the doubled and trailing spaces give
    // empty pieces.
    split_at("1  2 ", ' ', parts);
    EXPECT_EQ(parts, (std::vector<std::string_view>{"1", "", "2", ""}));
}

TEST(Text, Utf8Validity) {
    struct Case {
        std::string_view text;
        std::size_t invalid_at;
    };
    // npos means the whole text is valid. Otherwise the offset is where the bad sequence starts,
    // not the bad byte: the surrogate case gives 1, the offset of its lead byte. The long ASCII
    // text and the error at 10 reach past the first eight bytes.
    const Case cases[] = {
        {"plain ascii text, longer than eight bytes", npos},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", npos},
        {"abc\xff", 3},
        {"abcdefghij\x80", 10},
        {"\xc0\xaf", 0},           // overlong
        {"x\xed\xa0\x80", 1},      // surrogate
        {"\xf4\x90\x80\x80", 0},   // past U+10FFFF
        {"ok\xe2\x82", 2},         // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_invalid_offset(c.text), c.invalid_at) << c.text;
}

TEST(Text, Utf8InPieces) {
    const std::string text = "a\xc3\xa9" "b\xe2\x82\xac\xf0\x9f\x98\x80" "z";
    // Every way of cutting the text in two keeps it valid.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Utf8Stream stream;
        EXPECT_TRUE(stream.feed(std::string_view(text).substr(0, cut)));
        EXPECT_TRUE(stream.feed(std::string_view(text).substr(cut)));
        EXPECT_TRUE(stream.finish()) << cut;
    }
    Utf8Stream cut_off;
    EXPECT_TRUE(cut_off.feed("ok\xe2\x82"));
    // A sequence still open at finish makes the stream invalid.
    EXPECT_FALSE(cut_off.finish());
    Utf8Stream overlong;  // judged once the second piece completes it
    EXPECT_TRUE(overlong.feed("x\xe0"));
    EXPECT_FALSE(overlong.feed("\x80\x80y"));
    Utf8Stream stray;
    EXPECT_FALSE(stray.feed("\x80"));
    EXPECT_FALSE(stray.feed("fine"));  // once bad, always bad
}

}  // namespace
}  // namespace quorvex::native
