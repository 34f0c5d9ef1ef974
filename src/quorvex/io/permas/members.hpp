// The functions of quorvex.io.permas.
#pragma once

#include "runtime/function.hpp"

namespace quorvex::permas {

// Only read opens the file itself; every other function reads from the Python text stream f passed
// to it, through python_text_source.
py::object read(const rt::Env& env, py::handle filename);
py::object read_buffer_function(const rt::Env& env, py::handle f);
py::object read_nodes_function(const rt::Env& env, py::handle f);
// line0 must be a str, and point_gids may be any mapping that read_cells can look node ids up in.
py::object read_cells_function(const rt::Env& env, py::handle f, py::handle line0, py::handle point_gids);
py::object get_param_map_function(const rt::Env& env, py::handle word, py::handle required_keys);
py::object read_set_function(const rt::Env& env, py::handle f, py::handle params_map);
void write(const rt::Env& env, py::handle filename, py::handle mesh);

}  // namespace quorvex::permas
