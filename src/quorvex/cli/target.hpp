// The file a sub-command reads or rewrites, opened once from the path the
// user gave.
//
// The path is followed, links included, once: every later step works from
// what that open gave, so that a name that another user swaps meanwhile
// changes nothing of what is read, locked, measured or written.  The file's
// folder is opened once too, and proven to hold the file under its name.
#pragma once

#include "quorvex/cli/file_lock.hpp"
#include "runtime/held_folder.hpp"

namespace quorvex::cli {

class Target {
public:
    // The regular file at `path`, open and locked (see lock_file), and, for
    // a rewrite, the folder that holds it (`with_folder`).  Raises what
    // opening the path raises, and for a file that is not a regular one.
    // An exclusive lock is taken only where the file may be written: one
    // that may not, no rewrite changes.
    static Target open(py::handle path, LockKind kind, bool with_folder);

    // convert's output at `path`: as open() where there is a regular file;
    // else the folder and name that the path leads to, for a file made
    // there; where the path names something else (a device), it alone.
    static Target output(py::handle path);

    // Whether a file is held (not so for an output still to be made).
    bool exists() const { return bool(fd_); }
    // Whether it could be opened for writing, for the exclusive lock.
    bool writable() const { return bool(lock_fd_); }
    // Whether the path names something other than a regular file, which
    // only the path reaches.
    bool special() const { return special_; }
    int fd() const { return fd_.get(); }
    rt::Identity identity() const { return identity_; }
    // The path the user gave, for messages.
    const py::object& path() const { return path_; }
    // A path for readers that reads this very file: through the descriptor
    // where the system names open files, else by name in a folder that
    // no other user can change.
    py::object read_path() const;
    // os.stat of the file, through the descriptor.
    py::object status() const;

    const rt::HeldFolder& folder() const { return folder_; }
    const py::object& name() const { return name_; }

    // The file, open for writing: fails, as writing over the path would,
    // where it may not be written.
    rt::Descriptor open_for_writing() const;

    // For an output to be made: the file that another process made under
    // its name meanwhile becomes the target, once its lock is granted.
    void take_the_file_made();

private:
    // Opens and locks the file at `path`, or where it is not a regular file,
    // only opens it.
    static Target opened(py::handle path, LockKind kind);
    void find_folder();
    // The file open anew, as `flags` say, through what the first open gave.
    rt::Descriptor reopen(int flags) const;
    // Opens and locks: the file at the path (not `in_folder`), or the
    // entry of its folder; whether it is the file there still.
    bool take(LockKind kind, bool in_folder, bool& told);

    rt::Descriptor fd_;
    rt::Descriptor lock_fd_;  // open for writing, where the exclusive lock is
    rt::Identity identity_;
    py::object path_;
    rt::HeldFolder folder_;
    py::object name_;
    bool special_ = false;
};

}  // namespace quorvex::cli
