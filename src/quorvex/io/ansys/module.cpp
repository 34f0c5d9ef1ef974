// quorvex.io.ansys: the ANSYS msh format.
#include "quorvex/io/ansys/members.hpp"
#include "quorvex/modules.hpp"

namespace quorvex::ansys {

void top_level(rt::Scope& s) {
    s.docstring(
        "\n"
        "I/O for Ansys's msh format.\n"
        "\n"
        "<https://romeo.univ-reims.fr/documents/fluent/tgrid/ug/appb.pdf>\n");
    // These imports become module globals, where the functions find them through env.global.
    s.import("re");
    s.import_as("numpy", "np");
    s.from_import("meshio", {"deregister_format", "register_format"});
    s.from_import("..__about__", {"__version__"});
    s.from_import(".._common", {"warn"});
    s.from_import(".._exceptions", {"ReadError", "WriteError"});
    s.from_import(".._mesh", {"Mesh"});

    // The underscore names and parameter lists come from the signature texts.
    s.def<skip_to_function>("_skip_to(f, char)");
    s.def<skip_close_function>("_skip_close(f, num_open_brackets)");
    s.def<read_points_function>("_read_points(f, line, first_point_index_overall, last_point_index)");
    s.def<read_cells_function>("_read_cells(f, line)");
    s.def<read_faces_function>("_read_faces(f, line)");
    s.def<read>("read(filename)");
    s.def<write>("write(filename, mesh, binary=True)");

    // Deregisters "ansys" first, so that the entry registered next is this module's own.
    s.run([&] { s["deregister_format"]("ansys"); });
    // Registers ".msh" with this module's read, and write as the "ansys" writer.
    s.run([&] { s["register_format"]("ansys", rt::make_list(".msh"), s["read"], py::dict("ansys"_a = s["write"])); });
}

}  // namespace quorvex::ansys
