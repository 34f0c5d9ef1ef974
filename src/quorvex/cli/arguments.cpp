/*
 * Adds an option whose allowed values are the keys of a registry looked up by name in the
 * environment's globals, defaulting to None.
 */
#include "quorvex/cli/arguments.hpp"

namespace quorvex::cli {

void add_format_option(const rt::Env& env, py::handle parser, const char* long_name, const char* short_name,
                       const char* registry, const char* help) {
    // Sorting fixes the order of the choices.
    py::object choices = env.global("sorted")(env.global("list")(env.global(registry).attr("keys")()));
    parser.attr("add_argument")(long_name, short_name, "type"_a = env.global("str"), "choices"_a = choices,
                                "help"_a = help, "default"_a = py::none());
}

}  // namespace quorvex::cli
