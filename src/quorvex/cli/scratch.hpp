// The folder an in-place rewrite works in, and what killed rewrites left.
//
// Everything a rewrite does there goes through descriptors of folders it
// opened once: the file's folder may be writable by others, who can rename
// any name in it, but not what a descriptor holds.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "runtime/files.hpp"
#include "runtime/python.hpp"

namespace quorvex::cli {

using rt::Descriptor;

// An error of the system's, as the interpreter raises them.
inline bool is_os_error(py::error_already_set& e) { return e.matches(PyExc_OSError); }

// Whether two results of os.stat are of one file (device and inode).
bool one_file(py::handle a, py::handle b);

// A line on standard error, at once.
void print_on_stderr(py::handle text);

// A rewrite's own folder ".quorvex-…" (mode 0700) beside the file, else in
// the system's temporary folder, locked (flock) while the object lives:
// that lock tells a living rewrite from a killed one.  It names the file (a
// symbolic link "file", made first and removed last) and holds "new", what
// the writer writes, "part", former bytes being saved, and "old", former
// content that is complete and on disk.
class Scratch {
public:
    // `target`: the file's real path; `folder`, `name`: its parts.
    Scratch(py::handle target, py::handle folder, py::handle name);
    // Removes the folder unless it was removed or kept.
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Where the writer writes the file: a path through the descriptor of
    // "new" where the system has one, so that no rename can redirect it.
    const py::object& writer_path() const { return writer_path_; }

    // Puts each file the writer made in place of its namesake beside the
    // file, the file itself (open for writing as `file`) first, then runs
    // `check`; on any failure puts back what was placed and throws.  Where a
    // former content cannot be put back, throws RuntimeError naming where
    // it is kept, and the folder stays.
    void place(int file, const std::function<void()>& check);

    // Its contents first, the marker and the folder last.
    void remove();

private:
    struct Placed;
    void place_one(const py::object& entry, int file, std::vector<Placed>& placed, std::deque<Descriptor>& held);
    bool movable(int destination, py::handle status, int source);
    bool link_former(int destination, py::handle entry);
    void save(int destination, py::handle entry);
    py::str put_back(std::vector<Placed>& placed);
    void remove_contents();

    py::module_ os_;
    py::object folder_path_, name_;
    Descriptor folder_;   // the file's folder
    Descriptor place_;    // where the scratch folder is
    py::object place_path_, scratch_name_;
    Descriptor scratch_, fresh_, part_, old_;
    py::object writer_path_;
    bool proc_ = false;  // /proc/self/fd names open folders
    bool done_ = false;  // removed, or kept for the former content it holds
};

// Names on standard error the former contents that killed rewrites of the
// file at `target` (a real path) left, beside it or in the system's
// temporary folder, and clears the rest of what they left.  Only folders of
// the effective user that are closed to others and whose rewrite is not
// running are looked into; former content that differs from the file is
// never removed.  The caller holds the file's lock.
void tell_of_leftovers(py::handle target);

}  // namespace quorvex::cli
