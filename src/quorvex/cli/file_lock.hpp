// Locks on the files that rewrites work on.
#pragma once

#include "runtime/python.hpp"

namespace quorvex::cli {

enum class LockKind { exclusive, shared };

// Locks the open file `fd` whole: one rewrite of a file at a time, or,
// shared, readers of it while no rewrite is under way.  An exclusive lock
// needs `fd` open for writing.
//
// A lock of the open file itself (an open file description lock), which
// lasts as long as the descriptor: not one of the process, which any
// descriptor of the file that the process closes would drop (as meshio's
// readers close theirs), nor flock's, which HDF5 takes on the files it
// reads and which would stand in its way.
//
// Waiting lets signal handlers run, and after about a second it says on
// standard error that it waits, naming `path`, unless `told` says it was
// said.  Returns false where the file system has no such locks.
bool lock_file(int fd, LockKind kind, py::handle path, bool& told);

// Locks the open file `fd` (open for writing) exclusively if that can be
// done at once; whether it was.
bool lock_now(int fd);

// A line on standard error, at once; nothing where the program has none.
void print_on_stderr(py::handle text);

}  // namespace quorvex::cli
