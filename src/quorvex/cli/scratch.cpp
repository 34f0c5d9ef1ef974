// The scratch folder of an in-place rewrite.
//
// States, each one safe to be killed in: the folder made, locked and
// marked; the new files written in "new"; for each file, either its former
// inode linked into "old" and the new file renamed over it, or its former
// bytes copied into "part", synced, renamed into "old", and only then the
// new bytes copied into it; then "new", "part" and "old" emptied, and the
// marker and the folder removed last.  What a killed rewrite leaves is
// sorted out by the next rewrite of the file (tell_of_leftovers): "old"
// entries that are the file, or hold its very bytes, go; the others are
// named.
#include "quorvex/cli/scratch.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <utility>

#include "runtime/errors.hpp"

namespace quorvex::cli {

namespace {

constexpr const char* prefix = ".quorvex-";
constexpr const char* marker = "file";  // a symbolic link to the file rewritten
constexpr const char* parts[] = {"new", "part", "old"};
constexpr int block_size = 1 << 20;
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

int error_number(py::error_already_set& e) {
    py::object number = e.value().attr("errno");
    return number.is_none() ? 0 : number.cast<int>();
}

py::object dir_fd(int fd) { return fd < 0 ? py::object(py::none()) : py::object(py::int_(fd)); }

int open_at(const py::module_& os, int dir, py::handle name, int flags, int mode = 0600) {
    return os.attr("open")(name, flags | O_CLOEXEC, mode, "dir_fd"_a = dir_fd(dir)).cast<int>();
}

py::object lstat_at(const py::module_& os, int dir, py::handle name) {
    return os.attr("stat")(name, "dir_fd"_a = dir_fd(dir), "follow_symlinks"_a = false);
}

py::object fstat(const py::module_& os, int fd) { return os.attr("fstat")(fd); }

unsigned long mode_of(py::handle status) { return status.attr("st_mode").cast<unsigned long>(); }

bool owned(py::handle status) { return status.attr("st_uid").cast<long>() == static_cast<long>(geteuid()); }

// As a rewrite makes its folder: a real folder of ours, closed to others.
bool own_closed_folder(py::handle status) {
    const unsigned long mode = mode_of(status);
    return S_ISDIR(mode) && owned(status) && (mode & 077) == 0;
}

// An exclusive flock at once; where the file system has none, there is no
// telling, and a busy lock is one of a rewrite that runs.
bool lock_now(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

// Durability of a folder's entries; some file systems cannot sync folders.
void sync_folder(const py::module_& os, int fd) {
    try {
        os.attr("fsync")(fd);
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
    }
}

// Makes the content of `to` that of `from`, in large blocks that the
// kernel copies where it can.
void copy_bytes(const py::module_& os, int from, int to) {
    os.attr("lseek")(to, 0, SEEK_SET);
    long long offset = 0;
    bool send = true;
    for (;;) {
        long long n = 0;
        if (send) {
            try {
                n = os.attr("sendfile")(to, from, offset, block_size).cast<long long>();
            } catch (py::error_already_set& e) {
                const int number = is_os_error(e) ? error_number(e) : 0;
                if (number != EINVAL && number != ENOSYS && number != ENOTSOCK && number != EOPNOTSUPP) throw;
                send = false;
                continue;
            }
        } else {
            py::bytes block = os.attr("pread")(from, block_size, offset);
            n = static_cast<long long>(py::len(block));
            for (long long done = 0; done < n;) {
                py::bytes rest = done ? py::bytes(block[py::slice(static_cast<py::ssize_t>(done), static_cast<py::ssize_t>(n), 1)]) : block;
                done += os.attr("pwrite")(to, rest, offset + done).cast<long long>();
            }
        }
        if (n == 0) break;
        offset += n;
    }
    os.attr("ftruncate")(to, offset);
}

bool same_bytes(const py::module_& os, int a, int b) {
    for (long long offset = 0;; offset += block_size) {
        py::object x = os.attr("pread")(a, block_size, offset), y = os.attr("pread")(b, block_size, offset);
        if (!x.equal(y)) return false;
        if (py::len(x) == 0) return true;
    }
}

// Removes the entry `name` of the folder `dir`, and all below it; quietly.
void remove_tree(const py::module_& os, int dir, py::handle name) {
    try {
        os.attr("unlink")(name, "dir_fd"_a = dir);
        return;
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
        if (e.matches(PyExc_FileNotFoundError)) return;
    }
    try {
        const Descriptor sub(open_at(os, dir, name, folder_flags));
        for (py::handle entry : py::list(os.attr("listdir")(sub.get()))) remove_tree(os, sub.get(), entry);
        os.attr("rmdir")(name, "dir_fd"_a = dir);
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
    }
}

void remove_quietly(const py::module_& os, const char* call, int dir, py::handle name) {
    try {
        os.attr(call)(name, "dir_fd"_a = dir);
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
    }
}

// Removes the folder `name` of `place`, open as `folder`, if it is still
// there under that name: one of others put in its place stays.
void remove_folder(const py::module_& os, int place, py::handle name, int folder) {
    try {
        if (one_file(lstat_at(os, place, name), fstat(os, folder))) os.attr("rmdir")(name, "dir_fd"_a = place);
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
    }
}

// A folder's descriptor for calls relative to it, even where it may only
// be searched.
Descriptor open_folder(const py::module_& os, py::handle path, bool listed) {
    try {
        return Descriptor(open_at(os, -1, path, O_RDONLY | O_DIRECTORY));
    } catch (py::error_already_set& e) {
        if (listed || !e.matches(PyExc_PermissionError) || !py::hasattr(os, "O_PATH")) throw;
    }
    return Descriptor(open_at(os, -1, path, os.attr("O_PATH").cast<int>() | O_DIRECTORY));
}

// Makes a folder of our own in `place`, open and locked; an error where
// the folder cannot take one.
std::pair<py::object, Descriptor> make_folder(const py::module_& os, int place) {
    for (int attempt = 0;; ++attempt) {
        py::object name = py::str(prefix) + py::str(os.attr("urandom")(6).attr("hex")());
        try {
            os.attr("mkdir")(name, 0700, "dir_fd"_a = place);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt > 100) throw;
            continue;
        }
        // Between the making and the opening, others may have swapped it,
        // and a cleanup of another rewrite may have removed it (it was
        // empty and not locked): then another.
        Descriptor folder;
        try {
            folder = Descriptor(open_at(os, place, name, folder_flags));
        } catch (py::error_already_set& e) {
            if (!is_os_error(e) || attempt > 100) throw;
            continue;
        }
        py::object status = fstat(os, folder.get());
        if (!S_ISDIR(mode_of(status)) || !owned(status) || py::len(os.attr("listdir")(folder.get())) != 0 ||
            !lock_now(folder.get()) || fstat(os, folder.get()).attr("st_nlink").cast<long>() == 0) {
            if (attempt > 100) rt::raise(PyExc_FileExistsError, "no scratch folder of our own could be made");
            continue;
        }
        // An umask may have taken our own rights away.
        os.attr("fchmod")(folder.get(), 0700);
        return {name, std::move(folder)};
    }
}

}  // namespace

struct Scratch::Placed {
    enum Kind { created, moved, copied } kind;
    py::object entry;
    int file;  // copied: the file the new bytes went into
};

Scratch::Scratch(py::handle target, py::handle folder, py::handle name)
    : os_(py::module_::import("os")),
      folder_path_(py::reinterpret_borrow<py::object>(folder)),
      name_(py::reinterpret_borrow<py::object>(name)) {
    py::object join = os_.attr("path").attr("join");
    folder_ = open_folder(os_, folder, false);
    try {
        const std::string fd_path = "/proc/self/fd/" + std::to_string(folder_.get());
        proc_ = one_file(os_.attr("stat")(fd_path), fstat(os_, folder_.get()));
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
    }
    // Without /proc the writer gets a path by name: then only in the
    // temporary folder, whose entries others cannot rename (sticky).
    bool made = false;
    if (proc_) {
        try {
            std::tie(scratch_name_, scratch_) = make_folder(os_, folder_.get());
            place_path_ = folder_path_;
            made = true;
        } catch (py::error_already_set& e) {
            if (!is_os_error(e)) throw;
        }
    }
    if (!made) {
        place_path_ = os_.attr("path").attr("realpath")(py::module_::import("tempfile").attr("gettempdir")());
        place_ = open_folder(os_, place_path_, false);
        std::tie(scratch_name_, scratch_) = make_folder(os_, place_.get());
    }
    try {
        try {
            os_.attr("symlink")(target, marker, "dir_fd"_a = scratch_.get());
        } catch (py::error_already_set& e) {
            if (!is_os_error(e)) throw;  // no links here: nothing to find later
        }
        Descriptor* opened[] = {&fresh_, &part_, &old_};
        for (int i = 0; i < 3; ++i) {
            os_.attr("mkdir")(parts[i], 0700, "dir_fd"_a = scratch_.get());
            *opened[i] = Descriptor(open_at(os_, scratch_.get(), py::str(parts[i]), folder_flags));
        }
        writer_path_ = proc_ ? join(py::str("/proc/self/fd/" + std::to_string(fresh_.get())), name)
                             : join(place_path_, scratch_name_, "new", name);
    } catch (...) {
        remove_contents();
        throw;
    }
}

Scratch::~Scratch() {
    if (!done_) rt::quietly([&] { remove_contents(); });
}

bool one_file(py::handle a, py::handle b) {
    const auto identity = [](py::handle s) { return py::make_tuple(s.attr("st_dev"), s.attr("st_ino")); };
    return identity(a).equal(identity(b));
}

void print_on_stderr(py::handle text) {
    py::module_::import("builtins").attr("print")(text, "file"_a = py::module_::import("sys").attr("stderr"),
                                                  "flush"_a = true);
}

void Scratch::remove() {
    remove_contents();
    done_ = true;
}

void Scratch::remove_contents() {
    for (Descriptor* d : {&fresh_, &part_, &old_})
        if (*d)
            for (py::handle entry : py::list(os_.attr("listdir")(d->get()))) remove_tree(os_, d->get(), entry);
    for (const char* part : parts) remove_quietly(os_, "rmdir", scratch_.get(), py::str(part));
    remove_quietly(os_, "unlink", scratch_.get(), py::str(marker));
    remove_folder(os_, place_ ? place_.get() : folder_.get(), scratch_name_, scratch_.get());
}

void Scratch::place(int file, const std::function<void()>& check) {
    // The file first, then its companions.
    py::list written = py::module_::import("builtins").attr("sorted")(os_.attr("listdir")(fresh_.get()));
    std::vector<py::object> entries;
    if (rt::contains(written, name_)) entries.push_back(name_);
    for (py::handle entry : written)
        if (!entry.equal(name_)) entries.push_back(py::reinterpret_borrow<py::object>(entry));

    std::vector<Placed> placed;
    std::deque<Descriptor> held;
    try {
        for (const py::object& entry : entries) place_one(entry, entry.equal(name_) ? file : -1, placed, held);
        sync_folder(os_, folder_.get());
        check();
    } catch (py::error_already_set& e) {
        py::str failed = put_back(placed);
        if (!rt::truth(failed)) throw;
        done_ = true;
        rt::raise_in_handler(e, PyExc_RuntimeError, failed);
    } catch (...) {
        done_ = rt::truth(put_back(placed));
        throw;
    }
}

void Scratch::place_one(const py::object& entry, int file, std::vector<Placed>& placed,
                        std::deque<Descriptor>& held) {
    // What takes the file's place is what the writer wrote, nothing else.
    const Descriptor source(open_at(os_, fresh_.get(), entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    py::object made = fstat(os_, source.get());
    if (!S_ISREG(mode_of(made)) || !owned(made) || made.attr("st_nlink").cast<long>() != 1)
        rt::raise(PyExc_RuntimeError, py::str("The writer left {!r}, which is no file of its own.").format(entry));

    py::object status;
    try {
        status = lstat_at(os_, folder_.get(), entry);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    if (file < 0) {
        if (!status) {
            os_.attr("fsync")(source.get());
            try {
                os_.attr("replace")(entry, entry, "src_dir_fd"_a = fresh_.get(), "dst_dir_fd"_a = folder_.get());
                placed.push_back({Placed::created, entry, -1});
            } catch (py::error_already_set& e) {
                if (!is_os_error(e)) throw;
                // Another file system.
                const Descriptor to(open_at(os_, folder_.get(), entry, O_WRONLY | O_CREAT | O_EXCL, 0666));
                placed.push_back({Placed::created, entry, -1});
                copy_bytes(os_, source.get(), to.get());
                os_.attr("fsync")(to.get());
            }
            return;
        }
        // Through a link only as the kernel follows one in a folder that
        // others write (sticky): a link of ours or of the folder's owner.
        int flags = O_RDWR | O_NOFOLLOW;
        if (S_ISLNK(mode_of(status))) {
            const long owner = status.attr("st_uid").cast<long>();
            if (!owned(status) && owner != fstat(os_, folder_.get()).attr("st_uid").cast<long>()) {
                errno = EACCES;
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, entry.ptr());
                throw py::error_already_set();
            }
            flags = O_RDWR;
        }
        // Writing over the path would fail here, before anything changed.
        file = held.emplace_back(open_at(os_, folder_.get(), entry, flags)).get();
    }

    py::object opened = fstat(os_, file);
    // Moved in only where the name is still the file we opened.
    if (status && one_file(status, opened) && movable(file, opened, source.get())) {
        os_.attr("fsync")(source.get());
        if (link_former(file, entry)) {
            placed.push_back({Placed::moved, entry, file});
            try {
                os_.attr("replace")(entry, entry, "src_dir_fd"_a = fresh_.get(), "dst_dir_fd"_a = folder_.get());
                return;
            } catch (py::error_already_set& e) {
                // A file mounted on its own name, for one: copy.
                if (!is_os_error(e)) throw;
                placed.pop_back();
                os_.attr("unlink")(entry, "dir_fd"_a = old_.get());
            }
        }
    }
    save(file, entry);
    placed.push_back({Placed::copied, entry, file});
    copy_bytes(os_, source.get(), file);
    os_.attr("fsync")(file);
}

// Moving the new file in keeps what writing over the path keeps: there is
// no other name, and the new file takes the mode, owner and group.
bool Scratch::movable(int destination, py::handle status, int source) {
    if (!S_ISREG(mode_of(status)) || status.attr("st_nlink").cast<long>() != 1) return false;
    if (py::hasattr(os_, "listxattr")) {
        try {
            // ACLs and other attributes would stay behind with the old file.
            if (py::len(os_.attr("listxattr")(destination)) != 0) return false;
        } catch (py::error_already_set& e) {
            if (!is_os_error(e)) throw;
        }
    }
    py::object uid = status.attr("st_uid"), gid = status.attr("st_gid");
    const unsigned long permissions = mode_of(status) & 07777;
    // The mode first, while the file is ours; a new owner may drop its set-id bits.
    os_.attr("fchmod")(source, permissions);
    py::object own = fstat(os_, source);
    if (!py::object(own.attr("st_uid")).equal(uid) || !py::object(own.attr("st_gid")).equal(gid)) {
        try {
            os_.attr("fchown")(source, uid, gid);
        } catch (py::error_already_set& e) {
            if (!is_os_error(e)) throw;
            return false;
        }
        own = fstat(os_, source);
    }
    return (mode_of(own) & 07777) == permissions;
}

// Links the file open as `destination` into "old"; false where no hard
// link can be made there.
bool Scratch::link_former(int destination, py::handle entry) {
    try {
        if (proc_) {
            const std::string fd_path = "/proc/self/fd/" + std::to_string(destination);
            os_.attr("link")(fd_path, entry, "dst_dir_fd"_a = old_.get(), "follow_symlinks"_a = true);
            return true;
        }
        os_.attr("link")(entry, entry, "src_dir_fd"_a = folder_.get(), "dst_dir_fd"_a = old_.get(),
                         "follow_symlinks"_a = false);
        // By name: the file we opened, or nothing.
        if (one_file(lstat_at(os_, old_.get(), entry), fstat(os_, destination))) return true;
        os_.attr("unlink")(entry, "dir_fd"_a = old_.get());
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
    }
    return false;
}

// The former bytes of `destination` into "old", complete and on disk
// before they get their name there.
void Scratch::save(int destination, py::handle entry) {
    {
        const Descriptor keep(open_at(os_, part_.get(), entry, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW));
        copy_bytes(os_, destination, keep.get());
        os_.attr("fsync")(keep.get());
    }
    os_.attr("replace")(entry, entry, "src_dir_fd"_a = part_.get(), "dst_dir_fd"_a = old_.get());
    sync_folder(os_, old_.get());
}

// Puts back what `placed` replaced, last first; returns the message for a
// former content that could not be put back, or an empty text.
py::str Scratch::put_back(std::vector<Placed>& placed) {
    py::str failed("");
    for (auto p = placed.rbegin(); p != placed.rend(); ++p) {
        try {
            switch (p->kind) {
                case Placed::created:
                    os_.attr("unlink")(p->entry, "dir_fd"_a = folder_.get());
                    break;
                case Placed::moved:
                    os_.attr("replace")(p->entry, p->entry, "src_dir_fd"_a = old_.get(),
                                        "dst_dir_fd"_a = folder_.get());
                    break;
                case Placed::copied: {
                    const Descriptor from(open_at(os_, old_.get(), p->entry, O_RDONLY | O_NOFOLLOW));
                    copy_bytes(os_, from.get(), p->file);
                    os_.attr("fsync")(p->file);
                    break;
                }
            }
        } catch (py::error_already_set&) {
            // A file of ours is only in the way; a former content must not go.
            if (p->kind != Placed::created && !rt::truth(failed)) {
                py::object join = os_.attr("path").attr("join");
                failed = py::str("Could not put back the former content of {!r}; it is kept in {!r}.")
                             .format(join(folder_path_, p->entry), join(place_path_, scratch_name_, "old", p->entry));
            }
        }
    }
    sync_folder(os_, folder_.get());
    return failed;
}

namespace {

// Whether the former content `name` in `old` is nothing the file needs:
// the file itself (a backup link that was never used), or its very bytes.
bool needed_by_none(const py::module_& os, int old, py::handle name, int folder) {
    py::object kept = lstat_at(os, old, name);
    Descriptor current;
    try {
        current = Descriptor(open_at(os, folder, name, O_RDONLY | O_NONBLOCK));
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
        return false;
    }
    py::object now = fstat(os, current.get());
    if (one_file(kept, now)) return true;
    if (!S_ISREG(mode_of(now)) || !py::object(kept.attr("st_size")).equal(now.attr("st_size"))) return false;
    const Descriptor saved(open_at(os, old, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    return same_bytes(os, saved.get(), current.get());
}

// One entry ".quorvex-…" of `place`, seen by the rewrite of `target`.
void look_into(const py::module_& os, int place, py::handle place_path, py::handle entry, py::handle target,
               int folder, py::handle folder_path) {
    py::object status;
    Descriptor scratch;
    try {
        status = lstat_at(os, place, entry);
        if (!own_closed_folder(status)) return;
        scratch = Descriptor(open_at(os, place, entry, folder_flags));
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
        return;
    }
    py::object held = fstat(os, scratch.get());
    if (!one_file(status, held) || !own_closed_folder(held)) return;
    if (::flock(scratch.get(), LOCK_EX | LOCK_NB) != 0) return;  // its rewrite runs, or no telling

    py::object named;
    try {
        named = os.attr("readlink")(marker, "dir_fd"_a = scratch.get());
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
    }
    if (named && !named.equal(target)) return;  // for its own file to sort out

    // What was being written or saved is no former content.
    remove_tree(os, scratch.get(), py::str("new"));
    remove_tree(os, scratch.get(), py::str("part"));
    Descriptor old;
    try {
        old = Descriptor(open_at(os, scratch.get(), py::str("old"), folder_flags));
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
    }
    py::list left;
    if (old) {
        for (py::handle name : py::module_::import("builtins").attr("sorted")(os.attr("listdir")(old.get()))) {
            // Whose former content it is, only the marker says.
            if (named && S_ISREG(mode_of(lstat_at(os, old.get(), name))) &&
                needed_by_none(os, old.get(), name, folder))
                os.attr("unlink")(name, "dir_fd"_a = old.get());
            else
                left.append(name);
        }
    }
    if (py::len(left) == 0) {
        remove_quietly(os, "rmdir", scratch.get(), py::str("old"));
        remove_quietly(os, "unlink", scratch.get(), py::str(marker));
        remove_folder(os, place, entry, scratch.get());
        return;
    }
    if (!named) return;
    py::object join = os.attr("path").attr("join");
    for (py::handle name : left)
        print_on_stderr(py::str("An earlier rewrite of {!r} did not end; the former content of {!r} is kept in {!r}.")
                            .format(target, join(folder_path, name), join(place_path, entry, "old", name)));
}

}  // namespace

void tell_of_leftovers(py::handle target) {
    const py::module_ os = py::module_::import("os");
    py::object path = os.attr("path");
    py::object folder_path = path.attr("dirname")(target);
    py::object temporary = path.attr("realpath")(py::module_::import("tempfile").attr("gettempdir")());
    Descriptor folder;
    try {
        folder = open_folder(os, folder_path, false);
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
        return;
    }
    for (py::handle place_path : {folder_path, temporary}) {
        if (place_path.is(temporary) && temporary.equal(folder_path)) break;
        Descriptor place;
        py::list entries;
        try {
            place = open_folder(os, place_path, true);
            entries = py::module_::import("builtins").attr("sorted")(os.attr("listdir")(place.get()));
        } catch (py::error_already_set& e) {
            if (!is_os_error(e)) throw;
            continue;
        }
        for (py::handle entry : entries)
            if (rt::truth(entry.attr("startswith")(prefix)))
                look_into(os, place.get(), place_path, entry, target, folder.get(), folder_path);
    }
}

}  // namespace quorvex::cli
