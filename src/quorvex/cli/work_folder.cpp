/*
 * Supports in-place rewrites with four helpers: find or make a working area of the user's own,
 * tell whether a file system keeps its files in memory only, remove a working folder, and refuse
 * any path that runs through one. own_folder answers "none" instead of raising, so the caller can
 * fall back. remove_working_folder works through descriptors it is given, and removes the folder
 * itself only if its name still leads to that same folder.
 */
#include "quorvex/cli/work_folder.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "runtime/errors.hpp"

namespace quorvex::cli {

std::optional<rt::HeldFolder> own_folder(bool make) {
    const py::module_ os = py::module_::import("os");
    const py::object path = os.attr("path");
    py::object base = os.attr("environ").attr("get")("XDG_STATE_HOME", "");
    // The variable counts only where it is absolute.
    if (!rt::truth(path.attr("isabs")(base))) {
        py::object home = py::module_::import("pwd").attr("getpwuid")(geteuid()).attr("pw_dir");
        base = path.attr("join")(home, ".local", "state");
    }
    try {
        // With exist_ok, folders that already exist keep their mode; the 0700 applies only to
        // those made here, and the umask still masks it.
        if (make) os.attr("makedirs")(base, 0700, "exist_ok"_a = true);
        const rt::HeldFolder state = rt::HeldFolder::open(base);
        const py::str name("quorvex");
        if (make && state.entry(name).is_none()) state.make_folder(name, 0700);
        rt::HeldFolder own = state.open_folder(name);
        py::object status = own.status();
        const auto mode = status.attr("st_mode").cast<unsigned long>();
        // Refuses a folder owned by another user, or one with any group or other permission bit
        // set, by answering none rather than raising.
        if (status.attr("st_uid").cast<long>() != static_cast<long>(geteuid()) || (mode & 077) != 0) return {};
        return own;
    } catch (py::error_already_set& e) {
        if (!rt::is_os_error(e)) throw;
        return {};
    }
}

// A failing fstatfs counts as not in memory.
bool held_in_memory(int fd) {
    struct statfs status {};
    if (fstatfs(fd, &status) != 0) return false;
    return status.f_type == TMPFS_MAGIC || status.f_type == RAMFS_MAGIC;
}

// Errors while emptying the folder are swallowed, so removing the folder itself is still tried. It
// then fails quietly or not, as remove_folder_if decides, if entries remain.
void remove_working_folder(const rt::HeldFolder& place, py::handle name, const rt::HeldFolder& work) {
    try {
        // In sorted order, the record last.
        for (py::handle entry : work.names()) work.remove_tree(entry);
    } catch (py::error_already_set& e) {
        if (!rt::is_os_error(e)) throw;
    }
    place.remove_folder_if(name, work.identity());
}

// Every "/"-separated component is tested, so "/a/.quorvex-1/b" raises even when the component was
// not made by a rewrite.
void refuse_work_folder(py::handle folder_path, py::handle path) {
    for (py::handle part : py::str(folder_path).attr("split")("/"))
        if (rt::truth(part.attr("startswith")(work_prefix)))
            rt::raise(PyExc_RuntimeError,
                      py::str("{!r} lies in the working folder of a rewrite, which rewrites leave alone; "
                              "copy it elsewhere first.")
                          .format(path));
}

}  // namespace quorvex::cli
