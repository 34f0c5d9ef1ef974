// The ANSYS msh section readers and the two ways of skipping, over a Source.
//
// Each reader takes the header line as decoded text, with the source right
// after it, and leaves the source after the section's closing bracket when
// it has read a body.  The line's text is not used once the source moves.
#pragma once

#include <cstdint>
#include <string_view>

#include "quorvex/io/ansys/source.hpp"

namespace quorvex::ansys {

// _skip_close: reads until `open` brackets are closed.
void skip_close(const rt::Env& env, Source& source, std::int64_t open);

// _skip_to: reads up to and including the character `target` (never found
// when it is Source::other; the end of the file when it is Source::end).
void skip_to(const rt::Env& env, Source& source, int target);

// _read_points: (pts, first_point_index_overall, last_point_index); all
// None for a declaration.
struct Points {
    py::object pts, first_point_index_overall, last_point_index;
};
Points read_points(const rt::Env& env, Source& source, std::string_view line, py::object first_point_index_overall,
                   py::object last_point_index);

// _read_cells: (key, data); data None when the section yields no cells.
std::pair<py::object, py::object> read_cells(const rt::Env& env, Source& source, std::string_view line);

// _read_faces: face type to node numbers, in the order the types occur.
py::dict read_faces(const rt::Env& env, Source& source, std::string_view line);

// ReadError() without a message, for malformed input.
[[noreturn]] void malformed(const rt::Env& env);

}  // namespace quorvex::ansys
