/*
 * Checks the line-level pieces of the ANSYS grammar: finding a section's index text, mapping an
 * index to a node, cell or face family, matching header and zone-45 patterns, and counting
 * brackets.
 */
#include <gtest/gtest.h>

#include "quorvex/io/ansys/grammar.hpp"

namespace quorvex::ansys {
namespace {

TEST(AnsysGrammar, SectionIndex) {
    // Whitespace may come before and after the opening bracket, and the index comes back as text,
    // so leading zeros as in "007" are kept.
    EXPECT_EQ(section_index("(10 (0 1 3 0))\n"), "10");
    EXPECT_EQ(section_index(" \t( 2012(1 2"), "2012");
    EXPECT_EQ(section_index("\xc2\xa0(007"), "007");  // the interpreter's whitespace
    // Rejected: an empty line, digits before any bracket, a bracket with no digits after it, and
    // text before the bracket.
    for (const char* line : {"", "10 (", "(\n", "( x", "x(1)"}) EXPECT_FALSE(section_index(line)) << line;
}

TEST(AnsysGrammar, FamiliesGoByTheStartOfTheIndex) {
    struct Case {
        const char* index;
        Family family;
    };
    // "100" counts as node but "4010", "20" and "1" match no family.
    const Case cases[] = {{"10", Family::node}, {"2010", Family::node}, {"3010", Family::node}, {"100", Family::node},
                          {"12", Family::cell}, {"3012", Family::cell}, {"13", Family::face}, {"2013", Family::face},
                          {"1", Family::none},  {"20", Family::none},   {"4010", Family::none}, {"39", Family::none}};
    for (const auto& c : cases) EXPECT_EQ(family_of(c.index), c.family) << c.index;
}

TEST(AnsysGrammar, HeaderPatterns) {
    const auto nodes = match_header("(3010 (1 1 3 1 3)(\n", Family::node);
    ASSERT_TRUE(nodes);
    // For "3010" the prefix is the "30" before the family's "10"; fields are the text inside the
    // first parenthesised group.
    EXPECT_EQ(nodes->prefix, "30");
    EXPECT_EQ(nodes->fields, "1 1 3 1 3");
    EXPECT_EQ(match_header("( 10(  )\n", Family::node)->fields, "  ");
    // Fields end at the first closing bracket, so "((1 2 3))" yields "(1 2 3".
    EXPECT_EQ(match_header("(12 ((1 2 3))\n", Family::cell)->fields, "(1 2 3");
    EXPECT_FALSE(match_header("(12 ()(\n", Family::cell));   // cells and faces need a field
    EXPECT_FALSE(match_header("(100 (1 2)\n", Family::node));  // only 10, 2010 and 3010 themselves
    EXPECT_FALSE(match_header("(13 (1 2 3 4 5\n", Family::face));
    // A well-formed face header still fails when matched as a cell header; the line above lacks
    // the closing bracket.
    EXPECT_FALSE(match_header("(13 (1 2 3 4 5)", Family::cell));
}

TEST(AnsysGrammar, Zone45) {
    const auto words = match_zone_45("(45 (2 fluid inner)())\n");
    ASSERT_TRUE(words);
    EXPECT_EQ(words->first, "fluid");
    EXPECT_EQ(words->second, "inner");
    // The second word is the longest start of its run that ")())" follows.
    EXPECT_EQ(match_zone_45("(45 (17 wall a(b)c)())")->second, "a(b)c");
    // In "b)())())" the longest start followed by ")())" is "b)()".
    EXPECT_EQ(match_zone_45("(45 (1 a b)())())")->second, "b)()");
    // Rejected: a leading space, three words, a non-numeric zone id, and a missing final bracket.
    for (const char* line : {" (45 (2 a b)())", "(45 (2 a b c)())", "(45 (x a b)())", "(45 (2 a b)()"})
        EXPECT_FALSE(match_zone_45(line)) << line;
}

TEST(AnsysGrammar, Brackets) {
    // Brackets inside quotes are counted too, giving 2; one surplus closing bracket gives -1.
    EXPECT_EQ(open_brackets("(0 \"a (b\"\n"), 2);
    EXPECT_EQ(open_brackets("(1 x))"), -1);
    // Whitespace and "\r\n" after the last "(" still count as ending with an open bracket.
    EXPECT_TRUE(ends_with_open_bracket("(10 (1 1 3 1 3) ( \r\n"));
    EXPECT_FALSE(ends_with_open_bracket("(10 (1 1 3 1 3)\n"));
}

}  // namespace
}  // namespace quorvex::ansys
