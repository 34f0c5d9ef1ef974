// A file rewritten in place, as writing over its path would, but never left
// half written.
#pragma once

#include <functional>

#include "runtime/files.hpp"
#include "runtime/python.hpp"

namespace quorvex::cli {

// Rewrites the file at `path` (through symbolic links, the file they name)
// with what `write` writes to the path it is given, a file of the same name
// in a folder of its own; files that `write` puts beside it (an XDMF file's
// HDF5 data) replace their namesakes beside the file.
//
// Fails, leaving everything as it was, where the file cannot be opened for
// writing, and on any error, Ctrl-C or other signal that would end the
// program (SIGTERM, SIGUSR1, ...) before all is in place, even one that
// `write` caught; such a signal ends it once the file is back.  Once all is
// in place, `report` runs (the line that says so), and only then do signals
// that came meanwhile act: the file is rewritten if and only if the report
// was made.
// Owner, group, mode, other names and identity stay as writing over the
// path keeps them.
//
// The new file is locked as a FileLock would lock it before it takes the
// file's place, until the scratch folder is gone and the report made; the
// caller holds the file's own lock.
void rewrite_file(py::handle path, const std::function<void(py::handle)>& write,
                  const std::function<void()>& report = {});

// Whether the two paths name one existing file (device and inode, through
// symbolic links).
bool same_file(py::handle a, py::handle b);

// An advisory lock (flock) on the regular file that `path` names, through
// symbolic links, held while the object lives: one rewrite of a file at a
// time, or, shared, readers of it while no rewrite is under way.  Not a
// record lock, which goes with any descriptor of the file that the process
// closes, as meshio's readers do.  Waiting for it lets signal
// handlers run.  Taken on a descriptor open for reading, and on the file
// that the path names once the lock is granted, which a rewrite that held
// it may have replaced.  After about a second of waiting it says once on
// standard error that it waits.  Where the file cannot be opened, is no
// regular file or its file system has no such locks, there is none, and
// nothing fails here.
class FileLock {
public:
    enum Kind { exclusive, shared };

    FileLock() = default;
    explicit FileLock(py::handle path, Kind kind = exclusive);

private:
    rt::Descriptor fd_;
};

// A rewrite's turn at the file at `path`: its lock, and then what rewrites
// of the file that were killed (SIGKILL, a power cut) left sorted out (see
// tell_of_leftovers): former content that the file may need is named on
// standard error and kept.
FileLock take_turn(py::handle path);

}  // namespace quorvex::cli
