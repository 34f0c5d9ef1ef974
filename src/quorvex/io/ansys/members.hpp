// The functions of quorvex.io.ansys.
#pragma once

#include "runtime/function.hpp"

namespace quorvex::ansys {

// Each helper through read_faces_function wraps the Python file object `f` as a source, then runs
// the same code that read() uses.
void skip_to_function(const rt::Env& env, py::handle f, py::handle character);
void skip_close_function(const rt::Env& env, py::handle f, py::handle num_open_brackets);
// Returns the points with both point indices updated, so the caller can pass them on to the next
// node section.
py::object read_points_function(const rt::Env& env, py::handle f, py::handle line, py::object first_point_index_overall,
                                py::object last_point_index);
py::object read_cells_function(const rt::Env& env, py::handle f, py::handle line);
py::object read_faces_function(const rt::Env& env, py::handle f, py::handle line);
// Reads through a native source over the file's descriptor, not through these helpers.
py::object read(const rt::Env& env, py::handle filename);
void write(const rt::Env& env, py::handle filename, py::handle mesh, py::handle binary);

}  // namespace quorvex::ansys
