// quorvex._cli._main: the parser and its sub-commands.
#include "quorvex/modules.hpp"

namespace quorvex::cli_main {

namespace {

// One row of the sub-command table; main turns each row into an argparse sub-parser.
struct Subcommand {
    const char* name;
    const char* alias;  // or null
    const char* help;
    const char* module;   // a global of this module with `add_args` ...
    const char* handler;  // ... and the handler under this name
};

// In the order of the help listing.
constexpr Subcommand subcommands[] = {
    {"convert", "c", "Convert mesh files", "_convert", "convert"},
    {"info", "i", "Print mesh info", "_info", "info"},
    {"compress", nullptr, "Compress mesh file", "_compress", "compress"},
    {"decompress", nullptr, "Decompress mesh file", "_decompress", "decompress"},
    {"ascii", "a", "Convert to ASCII", "_ascii", "ascii"},
    {"binary", "b", "Convert to binary", "_binary", "binary"},
};

// Builds the --version text, e.g. "Quorvex " + __version__ + " [Python 3.11.4]" for version_info
// (3, 11, 4, ...).
py::str version_text(const rt::Env& env) {
    py::object v = env.global("version_info");
    py::str python_version = py::str(".").attr("join")(
        rt::make_list(rt::format(v.attr("major")), rt::format(v.attr("minor")), rt::format(v.attr("micro"))));
    return py::str("Quorvex ") + rt::format(env.global("__version__")) + py::str(" [Python ") + python_version +
           py::str("]");
}

// Builds the whole parser on every call, parses `argv` (None makes argparse read sys.argv[1:]) and
// returns whatever the chosen handler returns.
py::object main(const rt::Env& env, py::handle argv) {
    py::object parent_parser = env.global("argparse").attr("ArgumentParser")("description"_a = "Quorvex mesh tools.");
    // The "version" action prints the text and exits at once, before any sub-command is needed.
    parent_parser.attr("add_argument")("--version", "-v", "action"_a = "version", "version"_a = version_text(env),
                                       "help"_a = "display version information");
    // With required=True, a command line without a sub-command ends in argparse's usage error.
    py::object subparsers =
        parent_parser.attr("add_subparsers")("title"_a = "subcommands", "dest"_a = "command", "required"_a = true);
    // Built on every call, so the format choices are those registered now.
    for (const Subcommand& c : subcommands) {
        py::object add_parser = subparsers.attr("add_parser");
        // Aliases are passed only for rows that have one, so "a" and "ascii" reach the same
        // handler.
        py::object parser = c.alias ? add_parser(c.name, "help"_a = c.help, "aliases"_a = rt::make_list(c.alias))
                                    : add_parser(c.name, "help"_a = c.help);
        py::object module = env.global(c.module);
        module.attr("add_args")(parser);
        parser.attr("set_defaults")("func"_a = module.attr(c.handler));
    }
    py::object args = parent_parser.attr("parse_args")(argv);
    return args.attr("func")(args);
}

}  // namespace

// Binds the globals that main looks up by name (argparse, version_info, __version__ and each
// sub-command module), so it must run before main is called.
void top_level(rt::Scope& s) {
    s.import("argparse");
    s.from_import("sys", {"version_info"});
    s.from_import("meshio._cli", {"_info"});
    s.from_import("..__about__", {"__version__"});
    s.from_import(".", {"_ascii", "_binary", "_compress", "_convert", "_decompress"});
    s.def<main>("main(argv=None)");
}

}  // namespace quorvex::cli_main
