// A file rewritten in place, as writing over its path would, but never left
// half written.
#pragma once

#include <functional>

#include "runtime/python.hpp"

namespace quorvex::cli {

// Rewrites the file at `path` (through symbolic links, the file they name)
// with what `write` writes to the path it is given, a file of the same name
// in a folder of its own; files that `write` puts beside it (an XDMF file's
// HDF5 data) replace their namesakes beside the file.
//
// Fails, leaving everything as it was, where the file cannot be opened for
// writing, and on any error, Ctrl-C, SIGTERM or SIGHUP before all is in
// place, even one that `write` caught; a signal that would have ended the
// program ends it once the file is back.  Owner, group, mode, other names
// and identity stay as writing over the path keeps them.
void rewrite_file(py::handle path, const std::function<void(py::handle)>& write);

}  // namespace quorvex::cli
