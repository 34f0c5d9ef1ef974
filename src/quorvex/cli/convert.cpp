// quorvex._cli._convert: one mesh file to another, through meshio's registry.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "quorvex/cli/arguments.hpp"
#include "quorvex/cli/rewrite.hpp"
#include "quorvex/modules.hpp"

namespace quorvex::cli_convert {

namespace {

void add_args(const rt::Env& env, py::handle parser) {
    py::object add_argument = parser.attr("add_argument");
    py::object str = env.global("str");
    add_argument("infile", "type"_a = str, "help"_a = "mesh file to be read from");
    cli::add_format_option(env, parser, "--input-format", "-i", "reader_map", "input file format");
    cli::add_format_option(env, parser, "--output-format", "-o", "_writer_map", "output file format");
    add_argument("--ascii", "-a", "action"_a = "store_true",
                 "help"_a = "write in ASCII format variant (where applicable, default: binary)");
    add_argument("outfile", "type"_a = str, "help"_a = "mesh file to be written to");
    add_argument("--float-format", "-f", "type"_a = str,
                 "help"_a = "float format used in output ASCII files (default: .16e)");
    const char* const flags[][3] = {
        {"--prune", "-p", "remove lower order cells, remove orphaned nodes"},
        {"--prune-z-0", "-z", "remove third (z) dimension if all points are 0"},
        {"--sets-to-int-data", "-s",
         "if possible, convert sets to integer data (useful if the output type does not support sets)"},
        {"--int-data-to-sets", "-d",
         "if possible, convert integer data to sets (useful if the output type does not support integer data)"},
    };
    for (const auto& [long_name, short_name, help] : flags)
        add_argument(long_name, short_name, "action"_a = "store_true", "help"_a = help);
}

// What meshio's former Mesh.prune() did, for meshes without it: only the
// cell blocks of the highest dimension stay, with their cell data and
// cell-set entries; then the points that no cell uses go, with their point
// data, and the cells and point sets are renumbered.
void prune(const rt::Env& env, py::handle mesh) {
    py::object np = env.global("np");
    py::list cells(mesh.attr("cells"));
    std::vector<long> dims;
    long top = -1;
    for (py::handle block : cells) {
        dims.push_back(block.attr("dim").cast<long>());
        top = std::max(top, dims.back());
    }
    py::list kept_cells;
    for (std::size_t i = 0; i < dims.size(); ++i)
        if (dims[i] == top) kept_cells.append(cells[i]);
    if (kept_cells.size() != cells.size()) {
        const auto kept = [&](py::handle per_block) {
            py::list out;
            for (std::size_t i = 0; i < dims.size(); ++i)
                if (dims[i] == top) out.append(per_block[py::int_(i)]);
            return out;
        };
        mesh.attr("cells") = kept_cells;
        for (const char* field : {"cell_data", "cell_sets"}) {
            py::object per_name = mesh.attr(field);
            for (const auto& [name, per_block] : rt::items(per_name)) per_name[name] = kept(per_block);
        }
    }

    py::object points = mesh.attr("points");
    py::object used = np.attr("zeros")(py::len(points), "dtype"_a = env.global("bool"));
    for (py::handle block : kept_cells) used[block.attr("data")] = true;
    if (rt::truth(np.attr("all")(used))) return;

    // The new number of each used point.
    py::object new_index = np.attr("cumsum")(used) - py::int_(1);
    mesh.attr("points") = points[used];
    py::object point_data = mesh.attr("point_data");
    for (const auto& [name, values] : rt::items(point_data)) point_data[name] = np.attr("asarray")(values)[used];
    for (py::handle block : kept_cells) {
        py::object data = block.attr("data");
        block.attr("data") = new_index[data].attr("astype")(data.attr("dtype"));
    }
    py::object point_sets = mesh.attr("point_sets");
    for (const auto& [name, entry] : rt::items(point_sets)) {
        py::object members = np.attr("asarray")(entry);
        point_sets[name] = new_index[members[used[members]]];
    }
}

// The entries of the mesh's `field` (a dict) that `change` set: each name
// with whether it replaced an entry of that name.
template <class Change>
std::vector<std::pair<py::object, bool>> set_by(const rt::Env& env, py::handle mesh, const std::string& field,
                                                Change&& change) {
    const py::dict before = env.global("dict")(mesh.attr(field.c_str()));
    change();
    std::vector<std::pair<py::object, bool>> set;
    for (const auto& [name, value] : rt::items(mesh.attr(field.c_str()))) {
        if (!before.contains(name))
            set.emplace_back(name, false);
        else if (!value.is(before[name]))
            set.emplace_back(name, true);
    }
    return set;
}

// A conversion that would replace what the mesh has is refused on standard
// error with exit(1), before anything is written.
void refuse(const rt::Env& env, py::handle message) {
    py::object stderr_ = env.import("sys").attr("stderr");
    // print(file=None) would write to standard output.
    if (!stderr_.is_none()) env.global("print")(message, "file"_a = stderr_);
    env.global("exit")(1);
}

// Converts the integer arrays `keys` of the mesh's point or cell data
// (`kind`) to sets with meshio's per-kind method, watching the sets each
// call makes: meshio names them after the values alone, and a set would
// silently replace one of the same name that another array made or that
// the mesh had.  Returns whether that was refused.
bool data_to_sets(const rt::Env& env, py::handle mesh, const std::string& kind, const std::vector<py::object>& keys) {
    py::object to_sets = mesh.attr((kind + "_data_to_sets").c_str());
    py::dict made_by;  // set name: the key of the array that made it
    for (const py::object& key : keys) {
        for (const auto& [name, replaced] : set_by(env, mesh, kind + "_sets", [&] { to_sets(key); })) {
            if (!replaced) {
                made_by[name] = key;
                continue;
            }
            refuse(env, made_by.contains(name)
                            ? py::str("Cannot convert {0} data {1!r} and {2!r} to sets: both make a {0} set named {3!r}.")
                                  .format(kind, made_by[name], key, name)
                            : py::str("Cannot convert {0} data {1!r} to sets: it makes a {0} set named {2!r}, "
                                      "which the mesh already has.")
                                  .format(kind, key, name));
            return true;
        }
    }
    return false;
}

// Converts the point sets, then the cell sets, to integer data with
// meshio's per-kind methods, which name the data after the sets joined by
// "-" and would silently replace data of that name.  Returns whether that
// was refused.
bool sets_to_data(const rt::Env& env, py::handle mesh) {
    for (const std::string kind : {"point", "cell"}) {
        const std::string sets = kind + "_sets", to_data = kind + "_sets_to_data";
        py::list names;
        for (py::handle name : py::object(mesh.attr(sets.c_str()))) names.append(env.global("repr")(name));
        const auto set = set_by(env, mesh, kind + "_data", [&] { mesh.attr(to_data.c_str())(); });
        for (const auto& [name, replaced] : set) {
            if (!replaced) continue;
            refuse(env, py::str("Cannot convert {0} sets {1} to data: they make {0} data named {2!r}, "
                                "which the mesh already has.")
                            .format(kind, py::str(", ").attr("join")(names), name));
            return true;
        }
    }
    return false;
}

// Whether the two paths name one existing file (through links): then the
// output is the input, by whatever name.
bool one_file(py::handle a, py::handle b) {
    const py::module_ os = py::module_::import("os");
    try {
        return rt::identity_of(os.attr("stat")(a)) == rt::identity_of(os.attr("stat")(b));
    } catch (py::error_already_set& e) {
        if (!rt::is_os_error(e)) throw;
        return false;
    }
}

void convert(const rt::Env& env, py::handle args) {
    py::object np = env.global("np");
    py::object infile = args.attr("infile"), outfile = args.attr("outfile");
    py::object read = env.global("read");
    // Onto its own input it is a rewrite: the file stays whole, and other
    // rewrites of it wait or are waited for.
    const bool onto_input = one_file(infile, outfile);
    std::optional<cli::Target> target;
    py::object mesh;
    if (onto_input) {
        target = cli::take_turn(outfile);
        mesh = read(infile, "file_format"_a = args.attr("input_format"));
    } else {
        // Else read while no rewrite of it is under way: never half copied.
        std::optional<cli::Target> input;
        try {
            input = cli::Target::open(infile, cli::LockKind::shared, false);
        } catch (py::error_already_set& e) {
            // What cannot be opened so, meshio's read reports.
            if (!rt::is_os_error(e)) throw;
        }
        mesh = read(infile, "file_format"_a = args.attr("input_format"));
    }

    mesh.attr("points") = np.attr("ascontiguousarray")(mesh.attr("points"));

    if (rt::truth(args.attr("prune"))) {
        if (py::hasattr(mesh, "prune"))
            mesh.attr("prune")();
        else
            prune(env, mesh);
    }

    if (rt::truth(args.attr("prune_z_0"))) {
        py::object points = mesh.attr("points");
        if (py::object(points.attr("shape")[py::int_(1)]).equal(py::int_(3))) {
            const py::slice all{py::none(), py::none(), py::none()};
            py::object z = points[py::make_tuple(all, 2)];
            if (rt::truth(np.attr("all")(rt::compare(np.attr("abs")(z), py::float_(1e-13), Py_LT))))
                mesh.attr("points") = points[py::make_tuple(all, py::slice(py::none(), py::int_(2), py::none()))];
        }
    }

    // meshio 5 replaced these two methods by per-kind ones; those that drop
    // data entries while converting need a snapshot of the names.
    if (rt::truth(args.attr("sets_to_int_data"))) {
        if (py::hasattr(mesh, "sets_to_int_data"))
            mesh.attr("sets_to_int_data")();
        else if (sets_to_data(env, mesh))
            return;
    }
    if (rt::truth(args.attr("int_data_to_sets"))) {
        if (py::hasattr(mesh, "int_data_to_sets")) {
            mesh.attr("int_data_to_sets")();
        } else {
            // As the former method: only the entries of integer data, the
            // others stay (the per-kind methods refuse them).
            const auto integer = [&](py::handle values) {
                py::object kind = np.attr("asarray")(values).attr("dtype").attr("kind");
                return kind.equal(py::str("i")) || kind.equal(py::str("u"));
            };
            std::vector<py::object> point_keys, cell_keys;
            for (const auto& [key, values] : rt::items(mesh.attr("point_data")))
                if (integer(values)) point_keys.push_back(key);
            for (const auto& [key, per_block] : rt::items(mesh.attr("cell_data"))) {
                bool every_block = true;
                for (py::handle values : per_block)
                    if (!integer(values)) {
                        every_block = false;
                        break;
                    }
                if (every_block) cell_keys.push_back(key);
            }
            if (data_to_sets(env, mesh, "point", point_keys) || data_to_sets(env, mesh, "cell", cell_keys)) return;
        }
    }

    py::dict kwargs("file_format"_a = args.attr("output_format"));
    py::object float_format = args.attr("float_format");
    if (!float_format.is_none()) kwargs["float_fmt"] = float_format;
    if (rt::truth(args.attr("ascii"))) kwargs["binary"] = false;

    py::object write = env.global("write");
    if (!onto_input) {
        // After any rewrite of it, and what killed ones left sorted out.
        target = cli::take_output(outfile);
        if (target->special()) {
            write(outfile, mesh, **kwargs);
            return;
        }
    }
    cli::rewrite_file(*target, [&](py::handle path) { write(path, mesh, **kwargs); });
}

}  // namespace

void top_level(rt::Scope& s) {
    s.import_as("numpy", "np");
    s.from_import("meshio._helpers", {"_writer_map", "read", "reader_map", "write"});
    s.def<add_args>("add_args(parser)");
    s.def<convert>("convert(args)");
}

}  // namespace quorvex::cli_convert
