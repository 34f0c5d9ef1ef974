// The text of ANSYS msh header lines, as the reader's regular expressions
// see it.  Lines are decoded text (valid UTF-8); whitespace is the
// interpreter's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvex::ansys {

// "\s*\(\s*([0-9]+).*": the section index of a header line.
std::optional<std::string_view> section_index(std::string_view line);

// Which reader a section index goes to: "(|20|30)10" and its kin matched at
// the start of the index.
enum class Family { none, node, cell, face };
Family family_of(std::string_view index);

// "\s*\(\s*(|20|30)1N\s*\(([^\)]*)\).*" with N = 0, 2 or 3 for nodes, cells
// and faces; cells and faces need at least one character between the
// brackets ("+" instead of "*").
struct Header {
    std::string_view prefix;  // "", "20" or "30": text or binary body
    std::string_view fields;  // the header fields, up to the first ')'
};
std::optional<Header> match_header(std::string_view line, Family family);

// "\(45 \([0-9]+ ([\S]+) ([\S]+)\)\(\)\)" at the very start of the line.
std::optional<std::pair<std::string_view, std::string_view>> match_zone_45(std::string_view line);

// line.count("(") - line.count(")")
std::int64_t open_brackets(std::string_view line);

// line.strip()[-1] == "(" for a line that is not blank.
bool ends_with_open_bracket(std::string_view line);

}  // namespace quorvex::ansys
