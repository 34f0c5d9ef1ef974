// The members of Mesh, in class order; each file implements a theme.
#pragma once

#include "runtime/function.hpp"

namespace quorvex::mesh {

// __init__(self, *args, **kwargs): meshio's constructor, unchanged.
void init(const rt::Env& env, py::handle self, py::tuple args, py::dict kwargs);

// deduplicate_points(self, tol): merges points equal within tol (points.cpp).
py::object deduplicate_points(const rt::Env& env, py::handle self, py::handle tol);

// topological_dim: the largest dimension of the cell blocks, 0 without any.
py::object topological_dim(const rt::Env& env, py::handle self);

// prune_z_0(self, tol=1e-13): drops a third coordinate that is 0 (points.cpp).
void prune_z_0(const rt::Env& env, py::handle self, py::handle tol);

// Removal of points and cells (removal.cpp).
void remove_orphaned_points(const rt::Env& env, py::handle self);
void remove_points(const rt::Env& env, py::handle self, py::handle mask);
void remove_cells(const rt::Env& env, py::handle self, py::handle mask, py::handle invert_mask);

// force_cell_order(self, order): hexahedra to hexahedron20 (order.cpp).
void force_cell_order(const rt::Env& env, py::handle self, py::handle order);

// __repr__: the text summary.
py::object summary(py::handle self);

// Boundary facets and their normals (boundary.cpp).
void add_outer_normals(const rt::Env& env, py::handle self);
void add_boundary_cells(const rt::Env& env, py::handle self);

}  // namespace quorvex::mesh
