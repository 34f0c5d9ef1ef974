#include "quorvex/cli/recovery.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "quorvex/cli/signals.hpp"
#include "quorvex/cli/transaction.hpp"
#include "quorvex/cli/work_folder.hpp"

namespace quorvex::cli {

namespace {

// More than any record of ours holds.
constexpr long long record_limit = 1 << 24;

// As a rewrite makes its folder: a real folder of ours, closed to others.
bool own_closed_folder(py::handle status) {
    return !status.is_none() && S_ISDIR(rt::mode_of(status)) && rt::ours(status) && (rt::mode_of(status) & 077) == 0;
}

std::optional<native::RewriteRecord> read_record(const rt::HeldFolder& work) {
    try {
        const rt::Descriptor file = work.open(py::str(record_name), O_RDONLY | O_NONBLOCK);
        py::object status = rt::fstat(file.get());
        if (!S_ISREG(rt::mode_of(status)) || !rt::ours(status) || status.attr("st_nlink").cast<long>() != 1 ||
            status.attr("st_size").cast<long long>() > record_limit)
            return std::nullopt;
        std::string text;
        for (;;) {
            const std::string block = rt::os().attr("read")(file.get(), 1 << 16).cast<std::string>();
            if (block.empty()) break;
            text += block;
        }
        return native::parse_record(text);
    } catch (py::error_already_set& e) {
        if (!rt::is_os_error(e)) throw;
        return std::nullopt;
    }
}

// Nothing left to undo: said first, so that a kill while the folder is
// removed leaves nothing to undo from copies half removed.
void settle(const rt::HeldFolder& work) {
    const rt::Descriptor file = work.open(py::str(record_name), O_WRONLY | O_APPEND);
    rt::os().attr("write")(file.get(), py::bytes(native::record_done_line()));
    rt::sync(file.get());
}

// Whether the file at `name` in `folder` holds the very bytes that `old`
// keeps for it: then the file needs nothing of it.
bool put_back_already(const rt::HeldFolder& folder, const rt::HeldFolder& old, py::handle name) {
    try {
        const rt::Descriptor saved = old.open(name, O_RDONLY | O_NONBLOCK);
        py::object status = folder.entry(name);
        if (status.is_none()) return false;
        const rt::Descriptor current = S_ISLNK(rt::mode_of(status)) && rt::ours(status)
                                           ? folder.open_through_link(name, O_RDONLY | O_NONBLOCK | O_NOCTTY)
                                           : folder.open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        py::object a = rt::fstat(saved.get()), b = rt::fstat(current.get());
        if (rt::identity_of(a) == rt::identity_of(b)) return true;
        return S_ISREG(rt::mode_of(b)) && py::object(a.attr("st_size")).equal(b.attr("st_size")) &&
               rt::same_bytes(saved.get(), current.get());
    } catch (py::error_already_set& e) {
        if (!rt::is_os_error(e)) throw;
        return false;
    }
}

// The entry `entry` of `place`, seen by a rewrite of `target`.
void look_into(const rt::HeldFolder& place, py::handle entry, const Target& target) {
    py::object status = place.entry(entry);
    if (!own_closed_folder(status)) return;
    rt::HeldFolder work;
    try {
        work = place.open_folder(entry);
    } catch (py::error_already_set& e) {
        if (!rt::is_os_error(e)) throw;
        return;
    }
    if (rt::identity_of(work.status()) != rt::identity_of(status) || !own_closed_folder(work.status())) return;
    // Its rewrite runs, or there is no telling.
    if (::flock(work.fd(), LOCK_EX | LOCK_NB) != 0) return;

    const std::optional<native::RewriteRecord> record = read_record(work);
    if (!record) {
        // Killed before its record was made, or after it was removed: an
        // empty folder, which holds nothing of anyone's.
        if (py::len(work.names()) == 0) place.remove_folder_if(entry, work.identity());
        return;
    }
    const rt::HeldFolder& folder = target.folder();
    const bool of_the_file = record->file && target.exists() && *record->file == target.identity();
    const bool of_the_name = record->folder == folder.identity() && record->name == encoded(target.name());
    if (!of_the_file && !of_the_name) return;

    // The folder the rewrite worked in: the target's, or, for another name
    // of the file, the one the record names, proven by its identity.
    const rt::HeldFolder* changed = &folder;
    rt::HeldFolder elsewhere;
    if (record->folder != folder.identity()) {
        try {
            elsewhere = rt::HeldFolder::open(decoded(record->folder_path));
        } catch (py::error_already_set& e) {
            if (!rt::is_os_error(e)) throw;
            return;
        }
        if (elsewhere.identity() != record->folder) return;
        changed = &elsewhere;
    }

    if (record->done || record->steps.empty()) {
        remove_working_folder(place, entry, work);
        return;
    }
    std::optional<rt::HeldFolder> old;
    try {
        old = work.open_folder(py::str("old"));
    } catch (py::error_already_set& e) {
        if (!rt::is_os_error(e)) throw;
    }
    const py::object was = changed->path_of(decoded(record->name));
    // Put back in one go, as it was placed: signals wait meanwhile.
    Signals held;
    const PutBack back = put_back(record->steps, *changed, old ? &*old : nullptr, [](std::size_t) { return -1; });
    // Where something else has a name since, the user's to sort out, unless
    // every former content is back already.
    const bool over = back.done || (!back.kept.empty() && std::all_of(back.kept.begin(), back.kept.end(), [&](py::handle name) {
                                        return put_back_already(*changed, *old, name);
                                    }));
    if (over) {
        settle(work);
        remove_working_folder(place, entry, work);
    }
    if (back.done)
        print_on_stderr(py::str("An earlier rewrite of {!r} did not end; all it changed is as it was again.")
                            .format(was));
    else if (!over)
        for (const py::object& name : back.kept)
            print_on_stderr(
                py::str("An earlier rewrite of {!r} did not end; the former content of {!r} is kept in {!r}.")
                    .format(was, changed->path_of(name), old->path_of(name)));
    held.restore();
}

}  // namespace

void sort_out_leftovers(const Target& target) {
    // A file that may not be written, no rewrite changes; nor what its
    // killed rewrites left, without its lock.
    if (target.special() || (target.exists() && !target.writable())) return;
    const rt::HeldFolder& folder = target.folder();
    const std::optional<rt::HeldFolder> own = own_folder(false);
    std::vector<const rt::HeldFolder*> places = {&folder};
    if (own && own->identity() != folder.identity()) places.push_back(&*own);
    for (const rt::HeldFolder* place : places) {
        py::list names;
        try {
            names = place->names();
        } catch (py::error_already_set& e) {
            // A folder that may only be searched.
            if (!rt::is_os_error(e)) throw;
            continue;
        }
        for (py::handle entry : names)
            if (rt::truth(entry.attr("startswith")(work_prefix))) look_into(*place, entry, target);
    }
}

}  // namespace quorvex::cli
