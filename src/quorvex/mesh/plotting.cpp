// Pictures of the mesh through PyVista, imported at the first plot.
#include "quorvex/mesh/members.hpp"
#include "runtime/calls.hpp"

namespace quorvex::mesh {

py::object plot(const rt::Env& env, py::handle self, py::handle show_edges, py::object add_bounding_box,
                py::object show_axes, py::object show_grid, py::handle background_color, py::handle face_color,
                py::handle edge_color, py::handle font_color, py::handle off_screen) {
    py::object pv = env.import("pyvista");
    py::object convert_to_pyvista_mesh = env.from_import("._pyvista", "convert_to_pyvista_mesh");
    // The theme is process-wide: these colours stay for every later plot.
    py::object theme = pv.attr("global_theme");
    theme.attr("edge_color") = edge_color;
    theme.attr("font").attr("color") = font_color;
    py::object pv_mesh = convert_to_pyvista_mesh(self);
    py::object plotter = pv.attr("Plotter")("off_screen"_a = off_screen);
    plotter.attr("background_color") = background_color;
    plotter.attr("add_mesh")(pv_mesh, "color"_a = face_color, "show_edges"_a = show_edges);
    if (rt::truth(add_bounding_box)) plotter.attr("add_bounding_box")();
    if (rt::truth(show_axes)) plotter.attr("add_axes")("x_color"_a = "black", "y_color"_a = "black", "z_color"_a = "black");
    if (rt::truth(show_grid)) plotter.attr("show_grid")();
    return plotter;
}

void show(py::handle self, py::tuple args, py::dict kwargs) {
    py::object plotter = rt::call_with_keyword(self.attr("_plot"), args, "off_screen", py::bool_(false), kwargs);
    plotter.attr("show")();
}

void savefig(py::handle self, py::handle filename, py::tuple args, py::dict kwargs) {
    py::object plotter = rt::call_with_keyword(self.attr("_plot"), args, "off_screen", py::bool_(true), kwargs);
    plotter.attr("show")("screenshot"_a = filename);
}

}  // namespace quorvex::mesh
