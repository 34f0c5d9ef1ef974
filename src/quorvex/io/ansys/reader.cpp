// read(filename) and the reader's helpers as module functions.
#include "quorvex/io/ansys/members.hpp"

#include <limits>
#include <string>

#include "native/text.hpp"
#include "quorvex/io/ansys/grammar.hpp"
#include "quorvex/io/ansys/sections.hpp"
#include "runtime/files.hpp"

namespace quorvex::ansys {

namespace {

// The text of a `line` argument; what is not a str fails as line.count("(")
// would.
std::string_view text_of(py::handle line) {
    if (!PyUnicode_Check(line.ptr())) {
        line.attr("count")("(");
        throw py::type_error("line must be str, not " + std::string(py::str(py::type::of(line).attr("__name__"))));
    }
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
    if (!text) throw py::error_already_set();
    return std::string_view(text, static_cast<std::size_t>(size));
}

// array - first.  The reader's own arrays are not seen by anyone else, so
// where the difference keeps the array's type and layout it is taken in
// place, without a second array as large as the cells.
py::object renumbered(py::handle np, py::handle array, py::handle first) {
    py::object dtype = array.attr("dtype");
    py::object flags = array.attr("flags");
    py::object base = array.attr("base");
    const bool own = flags.attr("c_contiguous").cast<bool>() && flags.attr("writeable").cast<bool>() &&
                     (base.is_none() || base.attr("nbytes").equal(array.attr("nbytes")));
    if (own && py::str(dtype.attr("kind")).equal(py::str("i")) && np.attr("result_type")(array, first).equal(dtype))
        return np.attr("subtract")(array, first, "out"_a = array);
    return py::reinterpret_borrow<py::object>(array) - py::reinterpret_borrow<py::object>(first);
}

// A word of a header line as a warning shows it: whole where it fits on a
// line; a longer one shortened, as the console's highlighting takes time
// that grows faster than its length.
std::string shown(std::string_view word) {
    constexpr std::size_t line = 100;
    if (word.size() <= line) return std::string(word);
    return std::string(word.substr(0, line)) + "... (" + std::to_string(word.size()) + " characters)";
}

// The sections the reader passes over, by index.
bool is_skipped(std::string_view index) { return index == "0" || index == "1" || index == "2"; }

}  // namespace

py::object read(const rt::Env& env, py::handle filename) {
    py::dict field_data, cell_data, point_data;
    py::list points, cells;
    py::object first_point_index_overall = py::none(), last_point_index = py::none();
    py::object warn = env.global("warn");

    rt::OpenedFile file(filename, "rb");
    const std::unique_ptr<Source> source = native_source(env, file.fd());
    for (;;) {
        const std::string_view line = source->readline();
        if (line.empty()) break;
        if (native::is_blank(line)) continue;
        const auto found = section_index(line);
        if (!found) malformed(env);
        const std::string index(*found);
        const std::int64_t open = open_brackets(line);

        if (is_skipped(index)) {
            skip_close(env, *source, open);
            continue;
        }
        switch (family_of(index)) {
            case Family::node: {
                Points read = read_points(env, *source, line, first_point_index_overall, last_point_index);
                // A declaration (no points) leaves the numbering as it is.
                if (!read.pts.is_none()) {
                    points.append(read.pts);
                    first_point_index_overall = read.first_point_index_overall;
                    last_point_index = read.last_point_index;
                }
                continue;
            }
            case Family::cell: {
                auto [key, data] = read_cells(env, *source, line);
                if (!data.is_none()) cells.append(py::make_tuple(key, data));
                continue;
            }
            case Family::face: {
                for (const auto& [key, data] : read_faces(env, *source, line)) cells.append(py::make_tuple(key, data));
                continue;
            }
            case Family::none:
                break;
        }
        if (index == "39") {
            warn("Zone specification not supported yet. Skipping.");
            skip_close(env, *source, open);
        } else if (index == "45") {
            if (const auto words = match_zone_45(line))
                warn("Zone specification not supported yet (" + shown(words->first) + ", " + shown(words->second) +
                     "). Skipping.");
            else
                warn("Zone specification not supported yet.");
        } else {
            warn("Unknown index " + shown(index) + ". Skipping.");
            skip_close(env, *source, open);
        }
    }
    file.close();

    py::object np = env.global("np");
    // Joining a single section would only copy it: the reader's own array
    // serves as it is, and the peak memory of a read stays at its result.
    py::object all_points = points.size() == 1 ? py::object(points[0]) : np.attr("concatenate")(points);
    for (std::size_t k = 0; k < cells.size(); ++k) {
        py::tuple cell = cells[k];
        cells[k] = py::make_tuple(cell[0], renumbered(np, cell[1], first_point_index_overall));
    }
    return env.global("Mesh")(all_points, cells, "point_data"_a = point_data, "cell_data"_a = cell_data,
                              "field_data"_a = field_data);
}

void skip_to_function(const rt::Env& env, py::handle f, py::handle character) {
    int target = Source::other;
    if (PyUnicode_Check(character.ptr()) && PyUnicode_GET_LENGTH(character.ptr()) == 1) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(character.ptr(), 0);
        if (c < 0x80) target = static_cast<int>(c);
    } else if (PyUnicode_Check(character.ptr()) && PyUnicode_GET_LENGTH(character.ptr()) == 0) {
        // What a read at the end of the file decodes to.
        target = Source::end;
    }
    const auto source = python_source(env, f);
    skip_to(env, *source, target);
}

void skip_close_function(const rt::Env& env, py::handle f, py::handle num_open_brackets) {
    const py::object count = py::reinterpret_steal<py::object>(PyNumber_Index(num_open_brackets.ptr()));
    if (!count) throw py::error_already_set();
    int overflow = 0;
    long long open = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (overflow > 0) open = std::numeric_limits<long long>::max();
    const auto source = python_source(env, f);
    skip_close(env, *source, open);
}

py::object read_points_function(const rt::Env& env, py::handle f, py::handle line,
                                py::object first_point_index_overall, py::object last_point_index) {
    const auto source = python_source(env, f);
    Points r = read_points(env, *source, text_of(line), first_point_index_overall, last_point_index);
    return py::make_tuple(r.pts, r.first_point_index_overall, r.last_point_index);
}

py::object read_cells_function(const rt::Env& env, py::handle f, py::handle line) {
    const auto source = python_source(env, f);
    auto [key, data] = read_cells(env, *source, text_of(line));
    return py::make_tuple(key, data);
}

py::object read_faces_function(const rt::Env& env, py::handle f, py::handle line) {
    const auto source = python_source(env, f);
    return read_faces(env, *source, text_of(line));
}

}  // namespace quorvex::ansys
