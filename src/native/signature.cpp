/*
 * Parses the text of a Python-style def line into a name, its parameters in order with kind,
 * annotation and default text, and an optional return annotation. parse_signature finds the first
 * '(' and the ')' that closes it, splits the text between them at top-level commas, and passes
 * each piece to parse_parameter. Bracket and quote tracking in find_top_level keeps commas, colons
 * and equals signs inside annotations or defaults from splitting anything. A bare '*' or a *args
 * parameter makes later parameters keyword-only, and any malformed piece raises
 * std::invalid_argument.
 */
#include "native/signature.hpp"

#include <stdexcept>
#include <string_view>

namespace quorvex::native {

namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\n");
    // Empty or all-whitespace input gives an empty view; only blank, tab and newline count as
    // whitespace here.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\n");
    return s.substr(first, last - first + 1);
}

// The position of `c` outside brackets and quotes, or npos.
std::size_t find_top_level(std::string_view s, char c) {
    int depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char x = s[i];
        // Inside a quote only the matching closing quote is looked at, so "a, b" or 'x:y' hide
        // their commas and colons.
        if (quote) {
            if (x == quote) quote = 0;
        } else if (x == c && depth == 0) {
            return i;
        } else if (x == '"' || x == '\'') {
            quote = x;
        } else if (x == '(' || x == '[' || x == '{') {
            ++depth;
        } else if (x == ')' || x == ']' || x == '}') {
            --depth;
        }
    }
    return std::string_view::npos;
}

// Splits at commas outside brackets and quotes.
std::vector<std::string_view> split_top_level(std::string_view s) {
    std::vector<std::string_view> parts;
    // A blank parameter list yields no parts rather than one empty part, which parse_parameter
    // would reject as a bad name.
    if (trim(s).empty()) return parts;
    for (;;) {
        const auto comma = find_top_level(s, ',');
        // substr with npos takes the rest, so the last piece is pushed before returning; "a,"
        // leaves an empty last piece, which fails as a bad name.
        parts.push_back(trim(s.substr(0, comma)));
        if (comma == std::string_view::npos) return parts;
        s.remove_prefix(comma + 1);
    }
}

bool is_identifier(std::string_view s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (const char c : s)
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

Parameter parse_parameter(std::string_view text, bool after_star) {
    Parameter p;
    // after_star only sets the kind of a plain name; a leading star overrides it.
    p.kind = after_star ? Parameter::keyword_only : Parameter::positional;
    // "**" is tested first because "*" is also its prefix.
    if (text.substr(0, 2) == "**") {
        p.kind = Parameter::var_keyword;
        text.remove_prefix(2);
    } else if (text.substr(0, 1) == "*") {
        p.kind = Parameter::var_positional;
        text.remove_prefix(1);
    }
    // The default is cut off before the annotation, so that a colon inside a default such as
    // "f=lambda x: x" is not taken for one; "b: int = 1" gives default "1", annotation "int" and
    // name "b".
    if (const auto eq = find_top_level(text, '='); eq != std::string_view::npos) {
        p.default_text = std::string(trim(text.substr(eq + 1)));
        text = text.substr(0, eq);
    }
    if (const auto colon = find_top_level(text, ':'); colon != std::string_view::npos) {
        p.annotation = std::string(trim(text.substr(colon + 1)));
        text = text.substr(0, colon);
    }
    p.name = std::string(trim(text));
    if (!is_identifier(p.name)) throw std::invalid_argument("bad parameter name: " + p.name);
    // Only *args and **kwargs forms are refused a default; a star with no name has already failed
    // the identifier check.
    if (p.default_text && (p.kind == Parameter::var_positional || p.kind == Parameter::var_keyword))
        throw std::invalid_argument("default for " + p.name);
    return p;
}

}  // namespace

SignatureText parse_signature(const std::string& text) {
    const std::string_view s(text);
    const auto open = s.find('(');
    if (open == std::string_view::npos) throw std::invalid_argument("not a signature: " + text);
    // The search starts after '(' at depth 0, so ')' of nested calls in defaults are skipped by
    // the depth count.
    const auto inner = find_top_level(s.substr(open + 1), ')');
    if (inner == std::string_view::npos) throw std::invalid_argument("not a signature: " + text);
    const auto close = open + 1 + inner;

    SignatureText sig;
    sig.name = std::string(trim(s.substr(0, open)));
    if (!is_identifier(sig.name)) throw std::invalid_argument("bad function name: " + sig.name);

    // Anything after ')' must be "->" followed by the return annotation.
    const auto tail = trim(s.substr(close + 1));
    if (!tail.empty()) {
        if (tail.substr(0, 2) != "->") throw std::invalid_argument("bad return annotation: " + text);
        sig.returns = std::string(trim(tail.substr(2)));
    }

    bool after_star = false;
    bool seen_default = false;
    for (const auto part : split_top_level(s.substr(open + 1, close - open - 1))) {
        // A bare '*' only marks the start of keyword-only parameters and adds no Parameter.
        if (part == "*") {
            after_star = true;
            continue;
        }
        Parameter p = parse_parameter(part, after_star);
        if (p.kind == Parameter::var_positional) after_star = true;
        // The default-order rule holds only for positional parameters: "a=1, b" throws, while "*,
        // a=1, b" is accepted.
        if (p.kind == Parameter::positional) {
            if (seen_default && !p.default_text)
                throw std::invalid_argument("non-default parameter follows default: " + p.name);
            seen_default = seen_default || p.default_text.has_value();
        }
        sig.parameters.push_back(std::move(p));
    }
    return sig;
}

}  // namespace quorvex::native
