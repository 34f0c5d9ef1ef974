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

}  // namespace quorvex::mesh
