// The members of Mesh, one file each or by theme.
#pragma once

#include "runtime/function.hpp"

namespace quorvex::mesh {

// __init__(self, *args, **kwargs): meshio's constructor, unchanged.
void init(const rt::Env& env, py::handle self, py::tuple args, py::dict kwargs);

// topological_dim: the largest dimension of the cell blocks, 0 without any.
py::object topological_dim(const rt::Env& env, py::handle self);

// __repr__: the text summary.
py::object summary(py::handle self);

// _plot: a PyVista plotter holding the mesh, not yet shown.
py::object plot(const rt::Env& env, py::handle self, py::handle show_edges, py::object add_bounding_box,
                py::object show_axes, py::object show_grid, py::handle background_color, py::handle face_color,
                py::handle edge_color, py::handle font_color, py::handle off_screen);

// show: that plotter on screen.
void show(py::handle self, py::tuple args, py::dict kwargs);

// savefig: that plotter rendered off screen into a picture file.
void savefig(py::handle self, py::handle filename, py::tuple args, py::dict kwargs);

}  // namespace quorvex::mesh
