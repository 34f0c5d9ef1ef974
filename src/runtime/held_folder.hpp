// Folders held open, and every name in them taken relative to the folder.
//
// A folder that others can write is input: between two calls by name they
// can rename any entry, or the folder itself, and put a link or a file of
// theirs in its place.  What a descriptor holds, they cannot change.  So a
// folder is opened once, and each entry in it is reached through that
// descriptor, one component at a time, without following links: a name
// that others swap can change what a call finds, never where it acts.
//
// The calls go through the interpreter's os module, whose errors are the
// ones users know; those that name an entry give its full path.
#pragma once

#include "native/rewrite_record.hpp"
#include "runtime/files.hpp"
#include "runtime/python.hpp"

namespace quorvex::rt {

using native::Identity;

// The os module, looked up at each call, so that what a program puts in
// its place (a test's recorder) is what runs.
inline py::module_ os() { return py::module_::import("os"); }

// Fields of an os.stat_result.
Identity identity_of(py::handle status);
inline unsigned long mode_of(py::handle status) { return status.attr("st_mode").cast<unsigned long>(); }
inline long owner_of(py::handle status) { return status.attr("st_uid").cast<long>(); }
// Owned by the effective user.
bool ours(py::handle status);
inline py::object fstat(int fd) { return os().attr("fstat")(fd); }

// Whether an error is one of the system's (OSError), and its number.
inline bool is_os_error(py::error_already_set& e) { return e.matches(PyExc_OSError); }
int error_number(py::error_already_set& e);

// "/proc/self/fd/N": the open file or folder `fd` as a path, for code that
// takes paths.
py::str descriptor_path(int fd);

// Whether descriptor_path() names `fd` here (not where /proc is missing).
bool descriptors_have_paths(int fd);

class HeldFolder {
public:
    HeldFolder() = default;

    // The folder at `path` (through links, as opening it goes), kept for
    // messages as `path`.  Where it may only be searched, held all the same.
    static HeldFolder open(py::handle path);

    int fd() const { return fd_.get(); }
    explicit operator bool() const { return bool(fd_); }
    // The path it was opened by: for messages, and for code that takes
    // paths where trusted_path() allows.
    const py::object& path() const { return path_; }
    py::object path_of(py::handle name) const;
    py::object status() const;
    Identity identity() const;

    // A path naming the entry `name` for code that takes paths: through the
    // descriptor where the system has /proc, else by name where no other
    // user can change what the folder's path names (trusted_path); None
    // where neither holds.
    py::object reachable_path(py::handle name) const;

    // The entry `name` as os.lstat gives it, or None where there is none.
    py::object entry(py::handle name) const;
    // Whether `name` is the file `id` itself (a link to it is not).
    bool holds(py::handle name, const Identity& id) const;
    // The entry names, sorted.
    py::list names() const;

    // os.open(name, flags | O_NOFOLLOW | O_CLOEXEC, mode) in the folder.
    Descriptor open(py::handle name, int flags, int mode = 0600) const;
    // As open(), but through a last link: for links whose owner is known.
    Descriptor open_through_link(py::handle name, int flags) const;
    // A file made in the folder with no name yet, open as `flags`; an
    // empty descriptor where the file system or the system cannot.
    Descriptor open_unnamed(int flags, int mode = 0600) const;
    HeldFolder open_folder(py::handle name) const;
    void make_folder(py::handle name, int mode) const;

    // `name` takes the place of `to_name` in `to`, replacing what is there.
    void move(py::handle name, const HeldFolder& to, py::handle to_name) const;
    // `to_name` in `to` becomes a second name of `name`; fails where it is
    // taken.
    void link(py::handle name, const HeldFolder& to, py::handle to_name) const;
    // `name` here becomes a name of the open file `fd`; fails where it is
    // taken, or where the system cannot name an open file.
    void link_descriptor(int fd, py::handle name) const;

    // Removes `name` where it is the file `id`: an entry that others put in
    // its place stays.  Whether it was removed.
    bool remove_if(py::handle name, const Identity& id) const;
    // Removes `name` and all below it, without following links; what
    // cannot be removed stays.
    void remove_tree(py::handle name) const;
    // Removes the empty folder `name` where it is the folder `id`.
    void remove_folder_if(py::handle name, const Identity& id) const;

    // The entries reach the disk; a file system that cannot sync folders
    // is taken as it is.
    void sync() const;

private:
    // Runs `call`, an os call on the entry `name`; an OSError names the
    // entry's full path.
    template <class Call>
    auto on(py::handle name, Call&& call) const -> decltype(call());

    bool trusted_path() const;

    Descriptor fd_;
    py::object path_;
};

// Contents through descriptors.

// Makes the content of `to` that of `from`, in large blocks that the
// kernel copies where it can.
void copy_bytes(int from, int to);
bool same_bytes(int a, int b);
// os.fsync
void sync(int fd);

}  // namespace quorvex::rt
