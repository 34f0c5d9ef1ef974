/*
 * Matches the shapes of ANSYS msh header lines by hand, in place of the reader's regular
 * expressions. Each result is a view into the line passed in, so it lives only as long as that
 * text. Whitespace is skipped with native::space_length, so it counts as the interpreter counts
 * it. section_index picks out the index, family_of sends it to a reader, match_header splits a
 * node, cell or face header, and match_zone_45 takes the two words of a zone line.
 */
#include "quorvex/io/ansys/grammar.hpp"

#include <algorithm>

#include "native/text.hpp"

namespace quorvex::ansys {

namespace {

using native::space_length;

// Position after the whitespace that starts at `pos`.
std::size_t skip_space(std::string_view s, std::size_t pos) {
    while (const std::size_t n = space_length(s.data() + pos, s.data() + s.size())) pos += n;
    return pos;
}

// Only ASCII digits, as [0-9] accepts.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// substr clamps to the end, so an `s` shorter than `prefix` never matches.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Length of "(|20|30)1N" at the start of `s`, and the prefix it holds.
std::optional<std::string_view> family_prefix(std::string_view s, char n) {
    // A two-character code, "1" then N; the trailing zero ends it when it becomes a string_view.
    const char code[] = {'1', n, 0};
    // Only the start is checked, so "10" and "100" both are nodes. For "3013" with N = '3', ""
    // fails, "20" fails, and "30" is followed by "13", giving "30".
    for (std::string_view prefix : {"", "20", "30"})
        if (starts_with(s, prefix) && starts_with(s.substr(prefix.size()), code)) return prefix;
    return std::nullopt;
}

// Only the three families with readers are passed here; any other value would give '3'.
char family_digit(Family f) { return f == Family::node ? '0' : f == Family::cell ? '2' : '3'; }

// Length of the run of non-whitespace characters at `pos`.
std::size_t word_end(std::string_view s, std::size_t pos) {
    // Stops at the first whitespace. UTF-8 continuation bytes (10xxxxxx) are stepped over with
    // their lead byte, so space_length is never asked in the middle of a character.
    while (pos < s.size() && space_length(s.data() + pos, s.data() + s.size()) == 0) {
        ++pos;
        while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    }
    return pos;
}

}  // namespace

std::optional<std::string_view> section_index(std::string_view line) {
    std::size_t pos = skip_space(line, 0);
    if (pos >= line.size() || line[pos] != '(') return std::nullopt;
    pos = skip_space(line, pos + 1);
    const std::size_t start = pos;
    while (pos < line.size() && is_digit(line[pos])) ++pos;
    // A '(' without digits after it is not a header.
    if (pos == start) return std::nullopt;
    return line.substr(start, pos - start);
}

Family family_of(std::string_view index) {
    // The first family that matches wins, in this order.
    for (const Family f : {Family::node, Family::cell, Family::face})
        if (family_prefix(index, family_digit(f))) return f;
    return Family::none;
}

std::optional<Header> match_header(std::string_view line, Family family) {
    std::size_t pos = skip_space(line, 0);
    if (pos >= line.size() || line[pos] != '(') return std::nullopt;
    pos = skip_space(line, pos + 1);
    const auto prefix = family_prefix(line.substr(pos), family_digit(family));
    if (!prefix) return std::nullopt;
    // The 2 steps past the "1N" of the code.
    pos = skip_space(line, pos + prefix->size() + 2);
    if (pos >= line.size() || line[pos] != '(') return std::nullopt;
    // The fields end at the first ')' after '(', as [^\)]* does.
    const std::size_t close = line.find(')', pos + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view fields = line.substr(pos + 1, close - pos - 1);
    // Only node headers may have nothing between the brackets.
    if (fields.empty() && family != Family::node) return std::nullopt;
    return Header{*prefix, fields};
}

std::optional<std::pair<std::string_view, std::string_view>> match_zone_45(std::string_view line) {
    // No leading whitespace is allowed, since the pattern is anchored at the very start of the
    // line.
    if (!starts_with(line, "(45 (")) return std::nullopt;
    std::size_t pos = 5;
    const std::size_t digits = pos;
    while (pos < line.size() && is_digit(line[pos])) ++pos;
    if (pos == digits || pos >= line.size() || line[pos] != ' ') return std::nullopt;
    // First word: a whole run of non-space characters, then one space.
    const std::size_t first = ++pos;
    pos = word_end(line, pos);
    // The first word must be non-empty and followed by exactly one space.
    if (pos == first || pos >= line.size() || line[pos] != ' ') return std::nullopt;
    const std::string_view word1 = line.substr(first, pos - first);
    // Second word: the longest start of the next run that ")())" follows.
    const std::size_t second = pos + 1;
    const std::string_view run = line.substr(second, word_end(line, second) - second);
    // Tries the longest start first, as the greedy [\S]+ backtracks, and keeps at least one
    // character. For run "abc)())", n = 3 matches and gives "abc". Past the run's end, compare
    // sees fewer than four characters and never matches.
    for (std::size_t n = run.size(); n-- > 1;)
        if (run.compare(n, 4, ")())") == 0) return std::make_pair(word1, run.substr(0, n));
    return std::nullopt;
}

// Brackets inside names count too, and the result may be negative.
std::int64_t open_brackets(std::string_view line) {
    return static_cast<std::int64_t>(std::count(line.begin(), line.end(), '(')) -
           static_cast<std::int64_t>(std::count(line.begin(), line.end(), ')'));
}

bool ends_with_open_bracket(std::string_view line) {
    const std::string_view stripped = native::strip(line);
    // A blank line strips to nothing and answers false.
    return !stripped.empty() && stripped.back() == '(';
}

}  // namespace quorvex::ansys
