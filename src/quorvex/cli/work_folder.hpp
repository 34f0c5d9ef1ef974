// Where in-place rewrites work: a folder ".quorvex-…" of their own, beside
// the file or, where its folder takes none, in a folder of the user's own.
#pragma once

#include <optional>

#include "runtime/held_folder.hpp"

namespace quorvex::cli {

inline constexpr const char* work_prefix = ".quorvex-";
// What a working folder holds (see transaction.hpp).
inline constexpr const char* record_name = "record";
inline constexpr const char* part_names[] = {"new", "part", "old"};

// The user's own folder for the work of rewrites whose file's folder takes
// none, as an editor keeps its backups: "quorvex" in $XDG_STATE_HOME, else
// in ~/.local/state of the effective user; made (mode 700) where `make`.
// None where it cannot be had, or is not a folder of ours closed to others.
std::optional<rt::HeldFolder> own_folder(bool make);

// Whether the folder's file system keeps its files in memory only (tmpfs,
// ramfs), where a power cut spares nothing.
bool held_in_memory(int fd);

// Removes the working folder `work`, the entry `name` of `place`: its
// contents through its descriptor, then the folder where `name` still is
// it, so that nothing of others put in its place is touched.
void remove_working_folder(const rt::HeldFolder& place, py::handle name, const rt::HeldFolder& work);

// Raises where `folder_path`, the folder of the file at `path`, lies in a
// rewrite's own folder: what a rewrite keeps there is not to be rewritten
// through a name that leads into it.
void refuse_work_folder(py::handle folder_path, py::handle path);

}  // namespace quorvex::cli
