// read(filename) and the reader's functions over Python text streams.
#include "quorvex/io/permas/members.hpp"

#include "quorvex/io/permas/blocks.hpp"
#include "runtime/files.hpp"

namespace quorvex::permas {

namespace {

// A file that the interpreter would decode as strict UTF-8 can be read
// natively with the same result.
bool decodes_as_utf8(py::handle file) {
    // codecs.lookup gives the normalised codec name, so spellings such as "utf8" or "UTF-8" also
    // pass. Any errors setting other than "strict" falls back to the Python stream.
    const py::object codec = py::module_::import("codecs").attr("lookup")(file.attr("encoding"));
    return codec.attr("name").cast<std::string>() == "utf-8" && file.attr("errors").cast<std::string>() == "strict";
}

// The view points into the UTF-8 buffer the str object keeps, so it stays valid only while line is
// alive.
std::string_view text_of(py::handle line) {
    if (!PyUnicode_Check(line.ptr())) {
        // For a non-str, the split call runs first, so that object's own error, such as an
        // AttributeError, surfaces before the TypeError.
        line.attr("split")(" ");
        throw py::type_error("line0 must be str");
    }
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
    if (!text) throw py::error_already_set();
    return std::string_view(text, static_cast<std::size_t>(size));
}

}  // namespace

py::object read(const rt::Env& env, py::handle filename) {
    rt::OpenedFile file(filename, "r");
    if (decodes_as_utf8(file.file())) {
        try {
            // The native source reads the descriptor directly. It throws NotUtf8 from inside
            // read_buffer, so a partly built result is thrown away.
            const auto source = native_text_source(file.fd());
            return read_buffer(env, *source);
        } catch (const NotUtf8&) {
            // Bytes that are not UTF-8: the interpreter's own stream decides.
            file.file().attr("seek")(0);
        }
    }
    // Also reached when the stream's encoding is not strict UTF-8.
    const auto source = python_text_source(file.file());
    return read_buffer(env, *source);
}

py::object read_buffer_function(const rt::Env& env, py::handle f) {
    const auto source = python_text_source(f);
    return read_buffer(env, *source);
}

py::object read_nodes_function(const rt::Env& env, py::handle f) {
    const auto source = python_text_source(f);
    Nodes nodes = read_nodes(env, *source);
    // The ids go back as a Python dict, in the form _read_cells accepts as point_gids.
    return py::make_tuple(nodes.points, nodes.ids.to_dict());
}

py::object read_cells_function(const rt::Env& env, py::handle f, py::handle line0, py::handle point_gids) {
    const auto source = python_text_source(f);
    // line0 is the element line that opened the block, already read by the caller, so the source
    // starts on the first data line.
    auto [cell_type, data] = read_cells(env, *source, text_of(line0), point_gids);
    return py::make_tuple(cell_type, data);
}

py::object get_param_map_function(const rt::Env& env, py::handle word, py::handle required_keys) {
    return get_param_map(env, word, required_keys);
}

py::object read_set_function(const rt::Env& env, py::handle f, py::handle params_map) {
    const auto source = python_text_source(f);
    return read_set(env, *source, params_map);
}

}  // namespace quorvex::permas
