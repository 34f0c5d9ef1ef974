// Advisory locks on the files that rewrites work on.
#pragma once

#include "runtime/python.hpp"

namespace quorvex::cli {

enum class LockKind { exclusive, shared };

// Locks the open file `fd` (flock): one rewrite of a file at a time, or,
// shared, readers of it while no rewrite is under way.  Not a record lock,
// which goes with any descriptor of the file that the process closes, as
// meshio's readers do.  The lock lasts as long as the descriptor.
//
// Waiting lets signal handlers run, and after about a second it says on
// standard error that it waits, naming `path`, unless `told` says it was
// said.  Returns false where the file system has no such locks.
bool lock_file(int fd, LockKind kind, py::handle path, bool& told);

// A line on standard error, at once; nothing where the program has none.
void print_on_stderr(py::handle text);

}  // namespace quorvex::cli
