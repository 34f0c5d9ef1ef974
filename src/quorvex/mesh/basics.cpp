// Mesh construction, topological dimension and text summary.
#include "quorvex/mesh/members.hpp"
#include "quorvex/mesh/support.hpp"

namespace quorvex::mesh {

void init(const rt::Env& env, py::handle self, py::tuple args, py::dict kwargs) {
    // Calls the built-in super type with the class cell and self, the explicit form of a
    // zero-argument super() in a method, so meshio's constructor gets every positional and keyword
    // argument unchanged.
    py::object super = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type));
    super(env.class_cell(), self).attr("__init__")(*args, **kwargs);
}

py::object topological_dim(const rt::Env& env, py::handle self) {
    py::object cells = self.attr("cells");
    // An empty or false cells value yields 0 here, since max() of an empty list raises ValueError.
    if (!py::bool_(cells)) return py::int_(0);
    py::list dims;
    for (py::handle block : cells) dims.append(block.attr("dim"));
    // Calls the max that env.global resolves on the list of block dims, e.g. dims [1, 2, 3] give
    // 3.
    return env.global("max")(dims);
}

py::object summary(py::handle self) {
    py::list lines;
    lines.append("<quorvex mesh object>");
    lines.append(py::str("  Number of points: ") + rt::format(py::int_(py::len(self.attr("points")))));

    py::object cells = self.attr("cells");
    if (py::len(cells) > 0) {
        lines.append("  Number of cells:");
        // These types have no fixed node count, so their line also shows data.shape[1]: a polygon
        // block whose data has shape (10, 5) prints as polygon(5).
        py::list special_cells = rt::make_list(
            "polygon", "polyhedron", "VTK_LAGRANGE_CURVE", "VTK_LAGRANGE_TRIANGLE", "VTK_LAGRANGE_QUADRILATERAL",
            "VTK_LAGRANGE_TETRAHEDRON", "VTK_LAGRANGE_HEXAHEDRON", "VTK_LAGRANGE_WEDGE", "VTK_LAGRANGE_PYRAMID");
        for (py::handle block : cells) {
            py::object text = block.attr("type");
            if (special_cells.contains(block.attr("type")))
                text += py::str("(") + rt::format(block.attr("data").attr("shape")[py::int_(1)]) + py::str(")");
            py::object tags = block.attr("tags");
            // Tags follow in brackets, so a triangle block tagged boundary with 12 cells prints as
            // "    triangle [boundary]: 12".
            if (py::len(tags) > 0) text += py::str(" [") + py::str(", ").attr("join")(tags) + py::str("]");
            lines.append(py::str("    ") + rt::format(text) + py::str(": ") + rt::format(py::int_(py::len(block))));
        }
    } else {
        lines.append("  No cells.");
    }

    const std::pair<const char*, const char*> sections[] = {
        {"point_sets", "  Point sets:\n    "}, {"cell_sets", "  Cell sets:\n    "},
        {"point_data", "  Point data:\n    "}, {"cell_data", "  Cell data:\n    "},
        {"field_data", "  Field data:\n    "},
    };
    // A section is printed only when its mapping is truthy, and it lists the mapping's keys one
    // per indented line.
    for (const auto& [field, heading] : sections) {
        py::object names = self.attr(field);
        if (py::bool_(names))
            lines.append(py::str(heading) + py::str(",\n    ").attr("join")(names.attr("keys")()));
    }
    return py::str("\n").attr("join")(lines);
}

}  // namespace quorvex::mesh
