// The text of a `def` line, "name(a, b: int = 1, *args, c, **kwargs) -> str",
// taken apart.  Annotations and defaults are kept as the text written.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvex::native {

struct Parameter {
    enum Kind { positional, var_positional, keyword_only, var_keyword };
    std::string name;
    Kind kind = positional;
    std::optional<std::string> annotation;
    std::optional<std::string> default_text;
};

struct SignatureText {
    std::string name;
    std::vector<Parameter> parameters;  // in the order written
    std::optional<std::string> returns;
};

// Throws std::invalid_argument for text that is not a signature.
SignatureText parse_signature(const std::string& text);

}  // namespace quorvex::native
