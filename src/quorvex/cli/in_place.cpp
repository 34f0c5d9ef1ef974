// quorvex._cli._ascii, _binary, _compress and _decompress: a mesh file
// rewritten over its own path in another variant of its format, by meshio's
// own writer for that format.  One shape, a table per sub-command.
#include <tuple>
#include <utility>
#include <vector>

#include "quorvex/cli/arguments.hpp"
#include "quorvex/cli/rewrite.hpp"
#include "quorvex/modules.hpp"
#include "runtime/files.hpp"

namespace quorvex::cli {

namespace {

// The keyword arguments of a writer call, given the parsed arguments.
using Keywords = py::dict (*)(py::handle args);

struct Writer {
    const char* format;  // also the name of meshio's module whose `write` is called
    Keywords keywords;
};

struct Rewrite {
    const char* signature;  // of the handler
    const char* infile_help;
    bool max_option;  // --max/-max
    std::vector<Writer> writers;  // tried in this order
    const char* refusal[2];  // printed around the file name for any other format
    bool returns_status;  // 0, or 1 for other formats; else None, and exit(1) for them
    const char* size_after;
};

py::object level(py::handle args) { return py::int_(rt::truth(args.attr("max")) ? 9 : 4); }

py::dict ascii_variant(py::handle) { return py::dict("binary"_a = false); }
py::dict binary_variant(py::handle) { return py::dict("binary"_a = true); }
py::dict xml(py::handle) { return py::dict("data_format"_a = "XML"); }
py::dict hdf(py::handle) { return py::dict("data_format"_a = "HDF"); }
py::dict gzip(py::handle args) { return py::dict("compression"_a = "gzip", "compression_opts"_a = level(args)); }
py::dict vtu_compressed(py::handle args) {
    return py::dict("binary"_a = true, "compression"_a = rt::truth(args.attr("max")) ? "lzma" : "zlib");
}
py::dict hdf_gzip(py::handle args) {
    return py::dict("data_format"_a = "HDF", "compression"_a = "gzip", "compression_opts"_a = level(args));
}
py::dict uncompressed(py::handle) { return py::dict("compression"_a = py::none()); }
py::dict vtu_uncompressed(py::handle) { return py::dict("binary"_a = true, "compression"_a = py::none()); }
py::dict hdf_uncompressed(py::handle) { return py::dict("data_format"_a = "HDF", "compression"_a = py::none()); }

const Rewrite ascii = {
    "ascii(args)", "mesh file to convert", false,
    {{"ansys", ascii_variant}, {"flac3d", ascii_variant}, {"gmsh", ascii_variant}, {"mdpa", ascii_variant},
     {"ply", ascii_variant}, {"stl", ascii_variant}, {"vtk", ascii_variant}, {"vtu", ascii_variant},
     {"xdmf", xml}},
    {"Don't know how to convert ", " to ASCII format."}, true, "File size after: ",
};

const Rewrite binary = {
    "binary(args)", "mesh file to convert", false,
    {{"ansys", binary_variant}, {"flac3d", binary_variant}, {"gmsh", binary_variant}, {"mdpa", binary_variant},
     {"ply", binary_variant}, {"stl", binary_variant}, {"vtk", binary_variant}, {"vtu", binary_variant},
     {"xdmf", hdf}},
    {"Don't know how to convert ", " to binary format."}, false, "File size after: ",
};

const Rewrite compress = {
    "compress(args)", "mesh file to compress", true,
    {{"ansys", binary_variant}, {"cgns", gzip}, {"gmsh", binary_variant}, {"h5m", gzip}, {"mdpa", binary_variant},
     {"ply", binary_variant}, {"stl", binary_variant}, {"vtk", binary_variant}, {"vtu", vtu_compressed},
     {"xdmf", hdf_gzip}},
    {"Don't know how to compress ", "."}, false, "File size after: ",
};

const Rewrite decompress = {
    "decompress(args)", "mesh file to decompress", false,
    {{"cgns", uncompressed}, {"h5m", uncompressed}, {"vtu", vtu_uncompressed}, {"xdmf", hdf_uncompressed}},
    {"Don't know how to decompress ", "."}, false, "File size after:  ",
};

template <const Rewrite& R>
void add_args(const rt::Env& env, py::handle parser) {
    parser.attr("add_argument")("infile", "type"_a = env.global("str"), "help"_a = R.infile_help);
    add_format_option(env, parser, "--input-format", "-i", "reader_map", "input file format");
    if (R.max_option)
        parser.attr("add_argument")("--max", "-max", "action"_a = "store_true", "help"_a = "maximum compression",
                                    "default"_a = false);
}

// A closed output fails no rewrite (see rt::print_line).
void say(const rt::Env& env, py::handle text) { rt::print_line(env.global("print"), text); }

// The size of the open file `fd`: what the path names is another's to change.
void print_size(const rt::Env& env, const char* label, int fd) {
    py::object size = env.global("os").attr("stat")(fd).attr("st_size");
    py::object megabytes = size / py::int_(1048576);
    say(env, py::str(label) + rt::format(megabytes, ".2f") + py::str(" MB"));
}

// Reads the file as the first of the candidate formats whose reader takes
// it; returns the mesh and that format, which the file is then written in.
// A reader's ReadError, meshio's or the package's, passes to the next
// candidate; the last one is read through meshio's read, which reports its
// failure as always.
std::pair<py::object, py::object> read_as_one_of(const rt::Env& env, py::handle infile, const py::object& fmts) {
    py::object read = env.global("read"), reader_map = env.global("reader_map");
    py::object meshio_error = env.from_import("meshio", "ReadError");
    py::object own_error = env.from_import(".._exceptions", "ReadError");
    const py::list candidates(fmts);
    for (std::size_t i = 0; i + 1 < candidates.size(); ++i) {
        py::object fmt = candidates[i];
        // meshio's read reports a format without a reader.
        if (!rt::contains(reader_map, fmt)) return {read(infile, "file_format"_a = fmt), fmt};
        try {
            return {reader_map[fmt](infile), fmt};
        } catch (py::error_already_set& e) {
            if (!e.matches(meshio_error) && !e.matches(own_error)) throw;
        }
    }
    py::object fmt = candidates[candidates.size() - 1];
    return {read(infile, "file_format"_a = fmt), fmt};
}

template <const Rewrite& R>
py::object rewrite(const rt::Env& env, py::handle args) {
    py::object infile = args.attr("infile");
    py::object input_format = args.attr("input_format");
    py::object fmts = rt::truth(input_format)
                          ? py::object(rt::make_list(input_format))
                          : env.global("_filetypes_from_path")(env.global("pathlib").attr("Path")(infile));

    // One rewrite of a file at a time, from the size printed to the last
    // byte placed: a second waits, then rewrites what the first left.  The
    // file is opened once: read, measured and written through what that
    // open gave.
    Target target = take_turn(infile);
    print_size(env, "File size before: ", target.fd());
    // Written in the format it was read in: meshio's registry may list a
    // format that cannot read the file before the one that can.
    py::object mesh, fmt;
    std::tie(mesh, fmt) = read_as_one_of(env, target.read_path(), fmts);

    const Writer* writer = nullptr;
    for (const Writer& w : R.writers)
        if (fmt.equal(py::str(w.format))) {
            writer = &w;
            break;
        }
    if (!writer) {
        say(env, py::str(R.refusal[0]) + rt::format(infile) + py::str(R.refusal[1]));
        if (R.returns_status) return py::int_(1);
        env.global("exit")(1);
        return py::none();
    }
    py::object write = env.global(writer->format).attr("write");
    py::dict keywords = writer->keywords(args);
    // The after line is part of the rewrite: printed if and only if the file was rewritten.
    rewrite_file(
        target, [&](py::handle path) { write(path, mesh, **keywords); },
        [&](int placed) { print_size(env, R.size_after, placed); });
    return R.returns_status ? py::object(py::int_(0)) : py::object(py::none());
}

template <const Rewrite& R>
void in_place_top_level(rt::Scope& s) {
    s.import("os");
    s.import("pathlib");
    std::vector<const char*> formats;
    for (const Writer& w : R.writers) formats.push_back(w.format);
    s.from_import("meshio", formats);
    s.from_import("meshio._helpers", {"_filetypes_from_path", "read", "reader_map"});
    s.def<add_args<R>>("add_args(parser)");
    s.def<rewrite<R>>(R.signature);
}

}  // namespace

}  // namespace quorvex::cli

namespace quorvex {
void cli_ascii::top_level(rt::Scope& s) { cli::in_place_top_level<cli::ascii>(s); }
void cli_binary::top_level(rt::Scope& s) { cli::in_place_top_level<cli::binary>(s); }
void cli_compress::top_level(rt::Scope& s) { cli::in_place_top_level<cli::compress>(s); }
void cli_decompress::top_level(rt::Scope& s) { cli::in_place_top_level<cli::decompress>(s); }
}  // namespace quorvex
