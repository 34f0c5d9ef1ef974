// quorvex._common: the console warning.
#include "modules.hpp"

namespace quorvex::common {

namespace {

// Makes a new stderr Console on each call and wraps the formatted text in yellow markup, with a
// bold "Warning:" first.
void warn(const rt::Env& env, py::handle string, py::handle highlight) {
    py::object console = env.global("Console")("stderr"_a = true);
    py::object print = console.attr("print");
    py::object text = rt::format(string);
    print(py::str("[yellow][bold]Warning:[/bold] ") + text + py::str("[/yellow]"), "highlight"_a = highlight);
}

}  // namespace

// The signature text gives highlight its default of True.
void top_level(rt::Scope& s) {
    s.from_import("rich.console", {"Console"});
    s.def<warn>("warn(string, highlight: bool = True) -> None");
}

}  // namespace quorvex::common
