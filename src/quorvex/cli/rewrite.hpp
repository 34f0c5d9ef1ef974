// A file rewritten in place, as writing over its path would, but never left
// half written.
#pragma once

#include <functional>

#include "quorvex/cli/target.hpp"

namespace quorvex::cli {

// A rewrite's turn at the file at `path`: opened once, locked, and what
// killed rewrites of it left sorted out (see recovery.hpp).
Target take_turn(py::handle path);
// The same for convert's output (see Target::output).
Target take_output(py::handle path);

// Rewrites `target` with what `write` writes to the path it is given, a
// file of the same name in a folder of its own; files that `write` puts
// beside it (an XDMF file's HDF5 data) replace their namesakes beside the
// file, all of them in one transaction (see transaction.hpp).  An output
// still to be made is made; where another process makes it meanwhile, it
// is replaced once its lock is granted.
//
// Fails, leaving everything as it was, where the file may not be written,
// and on any error, Ctrl-C or other signal that would end the program
// (SIGTERM, SIGUSR1, ...) before all is in place, even one that `write`
// caught; such a signal ends it once the file is back.  Once all is in
// place, `report` runs with the open file that has the file's name now
// (the line that says so), and only then are the former contents let go
// and do signals that came meanwhile act: the file is rewritten if and
// only if the report was made.  A report that fails puts all back.
// Owner, group, mode, other names and identity stay as writing over the
// path keeps them.
void rewrite_file(Target& target, const std::function<void(py::handle)>& write,
                  const std::function<void(int)>& report = {});

}  // namespace quorvex::cli
