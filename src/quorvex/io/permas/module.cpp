// quorvex.io.permas: the PERMAS dat format.
#include "quorvex/io/permas/members.hpp"
#include "quorvex/modules.hpp"

namespace quorvex::permas {

namespace {

// PERMAS element names and the cell types they read as.
constexpr std::pair<const char*, const char*> element_types[] = {
    {"PLOT1", "vertex"},     {"PLOTL2", "line"},      {"FLA2", "line"},         {"FLA3", "line3"},
    {"PLOTL3", "line3"},     {"BECOS", "line"},       {"BECOC", "line"},        {"BETAC", "line"},
    {"BECOP", "line"},       {"BETOP", "line"},       {"BEAM2", "line"},        {"FSCPIPE2", "line"},
    {"LOADA4", "quad"},      {"PLOTA4", "quad"},      {"QUAD4", "quad"},        {"QUAD4S", "quad"},
    {"QUAMS4", "quad"},      {"SHELL4", "quad"},      {"PLOTA8", "quad8"},      {"LOADA8", "quad8"},
    {"QUAMS8", "quad8"},     {"PLOTA9", "quad9"},     {"LOADA9", "quad9"},      {"QUAMS9", "quad9"},
    {"PLOTA3", "triangle"},  {"SHELL3", "triangle"},  {"TRIA3", "triangle"},    {"TRIA3K", "triangle"},
    {"TRIA3S", "triangle"},  {"TRIMS3", "triangle"},  {"LOADA6", "triangle6"},  {"TRIMS6", "triangle6"},
    {"HEXE8", "hexahedron"}, {"HEXFO8", "hexahedron"}, {"HEXE20", "hexahedron20"}, {"HEXE27", "hexahedron27"},
    {"TET4", "tetra"},       {"TET10", "tetra10"},    {"PYRA5", "pyramid"},     {"PENTA6", "wedge"},
    {"PENTA15", "wedge15"},
};

// The docstring's example shows that a key without "=" maps to None and that a key=value pair
// keeps its value as a str.
constexpr const char* get_param_map_doc =
    "\n"
    "    get the optional arguments on a line\n"
    "\n"
    "    Example\n"
    "    -------\n"
    "    >>> get_param_map(\"elset,instance=dummy2,generate\")\n"
    "    {'elset': None, 'instance': 'dummy2', 'generate': None}\n"
    "    ";

}  // namespace

// Runs in order: the imports, then the two type tables, then the functions, and last the
// registration, which needs read and write to exist in s already.
void top_level(rt::Scope& s) {
    s.docstring("\nI/O for PERMAS dat files.\n");
    s.import("logging");
    s.import_as("numpy", "np");
    s.from_import("meshio", {"CellBlock", "register_format"});
    s.from_import("..__about__", {"__version__"});
    s.from_import(".._exceptions", {"ReadError"});
    s.from_import(".._mesh", {"Mesh"});

    // Several element names share one cell type; for example QUAD4, SHELL4 and the other four-node
    // quad names all read as quad.
    s.assign("permas_to_meshio_type", [] {
        py::dict table;
        for (const auto& [name, cell_type] : element_types) table[name] = cell_type;
        return table;
    });
    // The inverse: for a cell type with several names the last one wins.
    s.assign("meshio_to_permas_type", [&] {
        // This table is built from the one just assigned, read back through s, so it must come
        // after it. Because the table is walked in insertion order, quad maps to SHELL4 and line
        // maps to FSCPIPE2.
        py::dict table;
        for (const auto& [name, cell_type] : py::dict(s["permas_to_meshio_type"])) table[cell_type] = name;
        return table;
    });

    // The text before each parenthesis is the Python-visible name, so read_buffer_function is
    // exposed as read_buffer and read_cells_function as _read_cells.
    s.def<read>("read(filename)", "Reads a PERMAS dat file.");
    s.def<read_buffer_function>("read_buffer(f)");
    s.def<read_nodes_function>("_read_nodes(f)");
    s.def<read_cells_function>("_read_cells(f, line0, point_gids)");
    s.def<get_param_map_function>("get_param_map(word, required_keys=None)", get_param_map_doc);
    s.def<read_set_function>("read_set(f, params_map)");
    s.def<write>("write(filename, mesh)");

    // Registers the format when the module is set up: the four extensions, including the gzipped
    // ones, are tied to read, and the writer is offered under the name "permas".
    s.run([&] {
        s["register_format"]("permas", rt::make_list(".post", ".post.gz", ".dato", ".dato.gz"), s["read"],
                             py::dict("permas"_a = s["write"]));
    });
}

}  // namespace quorvex::permas
