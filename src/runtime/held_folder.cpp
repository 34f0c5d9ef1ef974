/*
 * Works on files relative to an open folder descriptor, so each step acts on the same folder even
 * if its path is renamed or replaced meanwhile. HeldFolder opens a folder once, then stats, opens,
 * makes, moves, links and removes entries through dir_fd calls of os, refusing to follow symlinks
 * unless asked. An OSError from those calls gets the full path as its filename. reachable_path
 * gives a path other code can open: through /proc/self/fd when that maps back to the descriptor,
 * else the folder's own path when trusted_path finds no other user can redirect it. Free functions
 * copy, compare and sync files by descriptor.
 */
#include "runtime/held_folder.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace quorvex::rt {

namespace {

// One MiB per sendfile, pread or comparison step.
constexpr int block_size = 1 << 20;

// Whether the folder or file of `status` is one that only we, or the
// system, can change: ours or root's, and writable by no one else.
bool closed_to_others(py::handle status) {
    const long owner = status.attr("st_uid").cast<long>();
    // 022 masks the group and other write bits: mode 0755 owned by us passes, 0775 fails.
    return (owner == static_cast<long>(geteuid()) || owner == 0) && (mode_of(status) & 022) == 0;
}

}  // namespace

bool ours(py::handle status) { return owner_of(status) == static_cast<long>(geteuid()); }

Identity identity_of(py::handle status) {
    return {status.attr("st_dev").cast<std::uint64_t>(), status.attr("st_ino").cast<std::uint64_t>()};
}

int error_number(py::error_already_set& e) {
    py::object number = e.value().attr("errno");
    // The OSError's errno, or 0 when it has none.
    return number.is_none() ? 0 : number.cast<int>();
}

// On Linux, /proc/self/fd/N names the open file of descriptor N.
py::str descriptor_path(int fd) { return py::str("/proc/self/fd/" + std::to_string(fd)); }

bool descriptors_have_paths(int fd) {
    try {
        // The /proc link must lead to the same device and inode as the descriptor; any OSError,
        // such as /proc not being mounted, means no.
        return identity_of(os().attr("stat")(descriptor_path(fd))) == identity_of(fstat(fd));
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
        return false;
    }
}

template <class Call>
auto HeldFolder::on(py::handle name, Call&& call) const -> decltype(call()) {
    try {
        return call();
    } catch (py::error_already_set& e) {
        // The relative name alone would not say which file failed, so the error names the full
        // path in this folder.
        if (is_os_error(e)) e.value().attr("filename") = path_of(name);
        throw;
    }
}

HeldFolder HeldFolder::open(py::handle path) {
    HeldFolder folder;
    folder.path_ = py::reinterpret_borrow<py::object>(path);
    try {
        folder.fd_ = Descriptor(os().attr("open")(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC).cast<int>());
    } catch (py::error_already_set& e) {
        // Searchable only: enough for calls relative to it.
        if (!e.matches(PyExc_PermissionError)) throw;
        folder.fd_ = Descriptor(os().attr("open")(path, O_PATH | O_DIRECTORY | O_CLOEXEC).cast<int>());
    }
    return folder;
}

py::object HeldFolder::path_of(py::handle name) const { return os().attr("path").attr("join")(path_, name); }

py::object HeldFolder::status() const { return fstat(fd()); }

Identity HeldFolder::identity() const { return identity_of(status()); }

py::object HeldFolder::reachable_path(py::handle name) const {
    // The /proc path follows the descriptor even if the folder was moved; otherwise the stored
    // path serves only when trusted, else None.
    if (descriptors_have_paths(fd())) return os().attr("path").attr("join")(descriptor_path(fd()), name);
    if (trusted_path()) return path_of(name);
    return py::none();
}

// The path still names this folder, and neither the folder nor any above
// it lets another user rename or replace what the path goes through: each
// is ours or root's, and writable by no one else, but for sticky folders
// above, where others rename only their own entries.
bool HeldFolder::trusted_path() const {
    const py::object os_path = os().attr("path");
    py::object path = os_path.attr("abspath")(path_);
    try {
        py::object status = os().attr("lstat")(path);
        // lstat, so the path must name this very folder itself and not a symlink to it.
        if (identity_of(status) != identity() || !S_ISDIR(mode_of(status)) || !closed_to_others(status)) return false;
        for (;;) {
            py::object parent = os_path.attr("dirname")(path);
            // dirname of "/" is "/", which ends the walk at the root.
            if (parent.equal(path)) return true;
            py::object above = os().attr("lstat")(parent);
            // The owner is the child's: a sticky parent such as a 1777 temporary folder stops
            // others from renaming the child only when it is ours or root's.
            const long owner = status.attr("st_uid").cast<long>();
            const bool kept_by_sticky =
                (mode_of(above) & S_ISVTX) && (owner == static_cast<long>(geteuid()) || owner == 0);
            if (!S_ISDIR(mode_of(above)) || !(closed_to_others(above) || kept_by_sticky)) return false;
            path = parent;
            status = above;
        }
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
        return false;
    }
}

py::object HeldFolder::entry(py::handle name) const {
    try {
        // follow_symlinks false reports a link itself; a missing entry gives None, and other
        // errors propagate with the full path.
        return on(name, [&] { return os().attr("stat")(name, "dir_fd"_a = fd(), "follow_symlinks"_a = false); });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return py::none();
    }
}

bool HeldFolder::holds(py::handle name, const Identity& id) const {
    py::object status = entry(name);
    return !status.is_none() && !S_ISLNK(mode_of(status)) && identity_of(status) == id;
}

py::list HeldFolder::names() const {
    return py::module_::import("builtins").attr("sorted")(os().attr("listdir")(fd()));
}

Descriptor HeldFolder::open(py::handle name, int flags, int mode) const {
    return on(name, [&] {
        // O_NOFOLLOW makes opening a symlink entry fail instead of following it.
        return Descriptor(os().attr("open")(name, flags | O_NOFOLLOW | O_CLOEXEC, mode, "dir_fd"_a = fd()).cast<int>());
    });
}

Descriptor HeldFolder::open_through_link(py::handle name, int flags) const {
    return on(name, [&] { return Descriptor(os().attr("open")(name, flags | O_CLOEXEC, "dir_fd"_a = fd()).cast<int>()); });
}

Descriptor HeldFolder::open_unnamed(int flags, int mode) const {
    // Named later through /proc, or never.
    if (!descriptors_have_paths(fd())) return Descriptor();
    try {
        // O_TMPFILE makes a file with no name in this folder; the three errors listed mean the
        // filesystem or system cannot, and an empty Descriptor tells the caller to do without.
        return Descriptor(os().attr("open")(".", O_TMPFILE | flags | O_CLOEXEC, mode, "dir_fd"_a = fd()).cast<int>());
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
        const int number = error_number(e);
        if (number != EOPNOTSUPP && number != EISDIR && number != EINVAL) throw;
        return Descriptor();
    }
}

HeldFolder HeldFolder::open_folder(py::handle name) const {
    HeldFolder folder;
    folder.path_ = path_of(name);
    // Opened through open(), so the subfolder cannot be a symlink.
    folder.fd_ = open(name, O_RDONLY | O_DIRECTORY);
    return folder;
}

void HeldFolder::make_folder(py::handle name, int mode) const {
    on(name, [&] { return os().attr("mkdir")(name, mode, "dir_fd"_a = fd()); });
}

void HeldFolder::move(py::handle name, const HeldFolder& to, py::handle to_name) const {
    on(name, [&] { return os().attr("replace")(name, to_name, "src_dir_fd"_a = fd(), "dst_dir_fd"_a = to.fd()); });
}

void HeldFolder::link(py::handle name, const HeldFolder& to, py::handle to_name) const {
    // Failures are reported under the destination name.
    to.on(to_name, [&] {
        return os().attr("link")(name, to_name, "src_dir_fd"_a = fd(), "dst_dir_fd"_a = to.fd(),
                                 "follow_symlinks"_a = false);
    });
}

void HeldFolder::link_descriptor(int file, py::handle name) const {
    // The kernel follows /proc's link to the open file itself.
    on(name, [&] {
        return os().attr("link")(descriptor_path(file), name, "dst_dir_fd"_a = fd(), "follow_symlinks"_a = true);
    });
}

bool HeldFolder::remove_if(py::handle name, const Identity& id) const {
    // Between the look and the removal only the folder's writers can swap
    // the entry, and they could remove it themselves.
    if (!holds(name, id)) return false;
    on(name, [&] { return os().attr("unlink")(name, "dir_fd"_a = fd()); });
    return true;
}

void HeldFolder::remove_tree(py::handle name) const {
    try {
        // Unlink first, which removes files and links; a missing entry is already gone, and any
        // other OSError falls through to removing it as a folder.
        os().attr("unlink")(name, "dir_fd"_a = fd());
        return;
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
        if (e.matches(PyExc_FileNotFoundError)) return;
    }
    try {
        const HeldFolder below = open_folder(name);
        // Depth first; OS errors anywhere below are ignored, leaving in place whatever could not
        // be removed.
        for (py::handle entry : below.names()) below.remove_tree(entry);
        os().attr("rmdir")(name, "dir_fd"_a = fd());
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
    }
}

void HeldFolder::remove_folder_if(py::handle name, const Identity& id) const {
    py::object status = entry(name);
    if (status.is_none() || !S_ISDIR(mode_of(status)) || identity_of(status) != id) return;
    try {
        // Only the folder still identified by id is removed; rmdir fails on a non-empty one, and
        // that failure is ignored.
        os().attr("rmdir")(name, "dir_fd"_a = fd());
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
    }
}

void HeldFolder::sync() const {
    try {
        os().attr("fsync")(fd());
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
    }
}

void copy_bytes(int from, int to) {
    const py::module_ o = os();
    // sendfile reads `from` at an explicit offset but writes at the position of `to`, so that
    // position must start at 0.
    o.attr("lseek")(to, 0, SEEK_SET);
    long long offset = 0;
    bool send = true;
    for (;;) {
        long long n = 0;
        if (send) {
            try {
                n = o.attr("sendfile")(to, from, offset, block_size).cast<long long>();
            } catch (py::error_already_set& e) {
                const int number = is_os_error(e) ? error_number(e) : 0;
                // When sendfile cannot serve these files, the loop repeats the same offset with
                // pread and pwrite.
                if (number != EINVAL && number != ENOSYS && number != ENOTSOCK && number != EOPNOTSUPP) throw;
                send = false;
                continue;
            }
        } else {
            py::bytes block = o.attr("pread")(from, block_size, offset);
            n = static_cast<long long>(py::len(block));
            // pwrite may write less than asked; with a 1 MiB block and 600 KiB written, the next
            // pass writes block[600 KiB:].
            for (long long done = 0; done < n;) {
                py::bytes rest = done ? py::bytes(block[py::slice(static_cast<py::ssize_t>(done),
                                                                  static_cast<py::ssize_t>(n), 1)])
                                      : block;
                done += o.attr("pwrite")(to, rest, offset + done).cast<long long>();
            }
        }
        // A zero-byte read marks the end of the source.
        if (n == 0) break;
        offset += n;
    }
    // Truncating at the copied length removes the tail of a destination that was longer.
    o.attr("ftruncate")(to, offset);
}

bool same_bytes(int a, int b) {
    const py::module_ o = os();
    for (long long offset = 0;; offset += block_size) {
        py::object x = o.attr("pread")(a, block_size, offset), y = o.attr("pread")(b, block_size, offset);
        // Sources of different lengths yield unequal blocks at some offset; two empty reads at the
        // same offset mean the contents are equal.
        if (!x.equal(y)) return false;
        if (py::len(x) == 0) return true;
    }
}

// Unlike HeldFolder::sync, a failure here propagates.
void sync(int fd) { os().attr("fsync")(fd); }

}  // namespace quorvex::rt
