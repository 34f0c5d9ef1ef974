#include "quorvex/cli/target.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "quorvex/cli/work_folder.hpp"
#include "runtime/errors.hpp"

namespace quorvex::cli {

namespace {

// Tries at taking a file whose name others keep changing, before giving up.
constexpr int attempts = 10;

[[noreturn]] void raise_os_error(py::handle type, int number, const char* message, py::handle path) {
    rt::raise(type, number, message ? py::str(message) : py::str(strerror(number)), path);
}

[[noreturn]] void raise_moved(py::handle path) {
    rt::raise(PyExc_RuntimeError, py::str("{!r} was moved or removed while it was opened.").format(path));
}

// Where open files have no path, names serve only in a folder that no
// other user can change.
[[noreturn]] void raise_unsafe_folder(py::handle path, py::handle folder) {
    rt::raise(PyExc_RuntimeError,
              py::str("Cannot work on {!r} safely: this system gives open files no path (/proc/self/fd), "
                      "and another user can change its folder {!r}.")
                  .format(path, folder));
}

// Opens the file at `path` (through links) for locking and reading.
rt::Descriptor open_file(py::handle path) {
    // Not blocking: a FIFO would wait for a writer here.
    return rt::Descriptor(rt::os().attr("open")(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC).cast<int>());
}

}  // namespace

bool Target::take(LockKind kind, bool in_folder, bool& told) {
    fd_ = in_folder ? folder_.open(name_, O_RDONLY | O_NONBLOCK | O_NOCTTY) : open_file(path_);
    py::object status = this->status();
    identity_ = rt::identity_of(status);
    if (!S_ISREG(rt::mode_of(status))) {
        special_ = true;
        return true;
    }
    lock_fd_ = rt::Descriptor();
    int locked = fd();
    if (kind == LockKind::exclusive) {
        try {
            lock_fd_ = reopen(O_RDWR);
        } catch (py::error_already_set& e) {
            // Not to be written: writing it fails later, with nothing changed.
            if (!rt::is_os_error(e)) throw;
            return true;
        }
        locked = lock_fd_.get();
    }
    lock_file(locked, kind, path_, told);
    // A rewrite that held the lock may have put another file in its place:
    // that one's lock, then.
    if (in_folder) return folder_.holds(name_, identity_);
    try {
        return rt::identity_of(rt::os().attr("stat")(path_)) == identity_;
    } catch (py::error_already_set& e) {
        if (!rt::is_os_error(e)) throw;
        return false;
    }
}

Target Target::opened(py::handle path, LockKind kind) {
    Target target;
    target.path_ = py::reinterpret_borrow<py::object>(path);
    bool told = false;
    for (int attempt = 0; !target.take(kind, false, told); ++attempt)
        if (attempt == attempts) raise_moved(path);
    return target;
}

Target Target::open(py::handle path, LockKind kind, bool with_folder) {
    Target target = opened(path, kind);
    if (target.special_) {
        if (S_ISDIR(rt::mode_of(target.status()))) raise_os_error(PyExc_IsADirectoryError, EISDIR, nullptr, path);
        raise_os_error(PyExc_OSError, EINVAL, "Not a regular file", path);
    }
    if (with_folder) target.find_folder();
    return target;
}

Target Target::output(py::handle path) {
    try {
        Target target = opened(path, LockKind::exclusive);
        if (!target.special_) target.find_folder();
        return target;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    // Made where the path leads, through a link that names no file yet.
    Target target;
    target.path_ = py::reinterpret_borrow<py::object>(path);
    const py::tuple parts(rt::os().attr("path").attr("split")(rt::os().attr("path").attr("realpath")(path)));
    target.folder_ = rt::HeldFolder::open(parts[0]);
    target.name_ = parts[1];
    if (target.folder_.reachable_path(target.name_).is_none()) raise_unsafe_folder(path, parts[0]);
    refuse_work_folder(parts[0], path);
    return target;
}

void Target::find_folder() {
    const py::object split = rt::os().attr("path").attr("split");
    if (rt::descriptors_have_paths(fd())) {
        // Where the system says the file is now; a name that others swap
        // meanwhile fails the proof, and the search starts again.
        for (int attempt = 0; attempt < attempts; ++attempt) {
            const py::tuple parts(split(rt::os().attr("readlink")(rt::descriptor_path(fd()))));
            try {
                rt::HeldFolder folder = rt::HeldFolder::open(parts[0]);
                if (folder.holds(parts[1], identity_)) {
                    folder_ = std::move(folder);
                    name_ = parts[1];
                    break;
                }
            } catch (py::error_already_set& e) {
                if (!rt::is_os_error(e)) throw;
            }
        }
        if (!folder_) raise_moved(path_);
    } else {
        const py::tuple parts(split(rt::os().attr("path").attr("realpath")(path_)));
        folder_ = rt::HeldFolder::open(parts[0]);
        name_ = parts[1];
        if (!folder_.holds(name_, identity_)) raise_moved(path_);
        if (folder_.reachable_path(name_).is_none()) raise_unsafe_folder(path_, parts[0]);
    }
    refuse_work_folder(folder_.path(), path_);
}

py::object Target::read_path() const {
    if (rt::descriptors_have_paths(fd())) return rt::descriptor_path(fd());
    if (folder_) return folder_.reachable_path(name_);
    return path_;
}

py::object Target::status() const { return rt::fstat(fd()); }

rt::Descriptor Target::reopen(int flags) const {
    // Where a name is followed, what others put there instead must not
    // block or take a terminal before it is told apart.
    flags |= O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    try {
        // The same file, with the rights to it checked as for a path.
        if (rt::descriptors_have_paths(fd()))
            return rt::Descriptor(rt::os().attr("open")(rt::descriptor_path(fd()), flags).cast<int>());
    } catch (py::error_already_set& e) {
        if (rt::is_os_error(e)) e.value().attr("filename") = path_;
        throw;
    }
    rt::Descriptor file =
        folder_ ? folder_.open(name_, flags) : rt::Descriptor(rt::os().attr("open")(path_, flags).cast<int>());
    if (rt::identity_of(rt::fstat(file.get())) != identity_) raise_moved(path_);
    return file;
}

rt::Descriptor Target::open_for_writing() const { return reopen(O_RDWR); }

void Target::take_the_file_made() {
    bool told = false;
    for (int attempt = 0; !take(LockKind::exclusive, true, told); ++attempt)
        if (attempt == attempts) raise_moved(path_);
    if (special_) raise_os_error(PyExc_OSError, EINVAL, "Not a regular file", path_);
}

}  // namespace quorvex::cli
