#include "quorvex/cli/transaction.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "quorvex/cli/file_lock.hpp"
#include "quorvex/cli/work_folder.hpp"
#include "runtime/errors.hpp"

namespace quorvex::cli {

using native::PlacedStep;

namespace {

// Tries at making a working folder of our own where others play with names.
constexpr int attempts = 100;

// A folder ".quorvex-…" of our own in `place`, open and locked; raises
// where the folder takes none.
std::pair<py::object, rt::HeldFolder> make_locked_folder(const rt::HeldFolder& place) {
    for (int attempt = 0;; ++attempt) {
        py::object name = py::str(work_prefix) + py::str(rt::os().attr("urandom")(6).attr("hex")());
        try {
            place.make_folder(name, 0700);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt == attempts) throw;
            continue;
        }
        // Between the making and the opening, others may have swapped it,
        // and a cleanup of another rewrite may have removed it (it was
        // empty and not locked): then another.
        rt::HeldFolder folder;
        try {
            folder = place.open_folder(name);
        } catch (py::error_already_set& e) {
            if (!rt::is_os_error(e) || attempt == attempts) throw;
            continue;
        }
        py::object status = folder.status();
        if (S_ISDIR(rt::mode_of(status)) && rt::ours(status) && py::len(folder.names()) == 0 &&
            ::flock(folder.fd(), LOCK_EX | LOCK_NB) == 0 && rt::fstat(folder.fd()).attr("st_nlink").cast<long>() > 0) {
            // An umask may have taken our own rights away.
            rt::os().attr("fchmod")(folder.fd(), 0700);
            return {name, std::move(folder)};
        }
        if (attempt == attempts) rt::raise(PyExc_FileExistsError, "no working folder of our own could be made");
    }
}

[[noreturn]] void refuse_others_file(const rt::HeldFolder& folder, py::handle name) {
    rt::raise(PyExc_PermissionError, EACCES, "Another user's file, which a rewrite does not write over",
              folder.path_of(name));
}

[[noreturn]] void refuse_no_file(const rt::HeldFolder& folder, py::handle name, py::handle status) {
    if (S_ISDIR(rt::mode_of(status))) rt::raise(PyExc_IsADirectoryError, EISDIR, "Is a directory", folder.path_of(name));
    rt::raise(PyExc_OSError, EINVAL, "Not a regular file", folder.path_of(name));
}

py::str kept_message(const rt::HeldFolder& folder, const rt::HeldFolder& old, const std::vector<py::object>& kept) {
    py::list sentences;
    for (const py::object& name : kept)
        sentences.append(py::str("Could not put back the former content of {!r}; it is kept in {!r}.")
                             .format(folder.path_of(name), old.path_of(name)));
    return py::str(" ").attr("join")(sentences);
}

}  // namespace

py::object decoded(const std::string& name) { return rt::os().attr("fsdecode")(py::bytes(name)); }

std::string encoded(py::handle name) { return rt::os().attr("fsencode")(name).cast<std::string>(); }

struct Transaction::Entry {
    py::object name;
    bool main = false;           // the file itself, not a companion
    rt::Descriptor source;       // the new file, in "new"
    rt::Identity made;           // its identity
    PlacedStep::Kind kind = PlacedStep::created;
    rt::Descriptor destination;  // the file whose place or bytes it takes, or the one made by copying
    int into = -1;               // that file, or the target open for writing
    rt::Identity former;
};

Transaction::Transaction(const Target& target) : target_(target) {
    // Writing over the path would fail here, before anything else.
    if (target.exists()) writable_ = target.open_for_writing();
    make_working_folder();
}

Transaction::~Transaction() {
    if (!keep_) rt::quietly([&] { remove(); });
}

void Transaction::make_working_folder() {
    const rt::HeldFolder& folder = target_.folder();
    py::object refused;
    try {
        std::tie(name_, work_) = make_locked_folder(folder);
        where_ = &folder;
    } catch (py::error_already_set& e) {
        if (!rt::is_os_error(e)) throw;
        refused = py::str(e.value());
    }
    if (!where_) {
        // Never in the temporary folder: often in memory, and then the only
        // saved copy of the file would not outlive a power cut.
        own_ = own_folder(true);
        if (!own_ || held_in_memory(own_->fd()))
            rt::raise(PyExc_RuntimeError,
                      py::str("Cannot rewrite {!r} safely: its folder takes no working folder ({}), and there is "
                              "no folder of your own on disk to keep its former content in "
                              "($XDG_STATE_HOME/quorvex or ~/.local/state/quorvex).")
                          .format(target_.path(), refused));
        std::tie(name_, work_) = make_locked_folder(*own_);
        where_ = &*own_;
    }
    try {
        native::RewriteRecord record;
        record.folder = folder.identity();
        record.name = encoded(target_.name());
        if (target_.exists()) record.file = target_.identity();
        record.folder_path = encoded(folder.path());
        // Named once its header is whole, where the system allows: the
        // folder holds nothing, or a record that proves it ours.
        const py::str name(record_name);
        record_ = work_.open_unnamed(O_WRONLY | O_APPEND);
        if (record_) {
            append(native::record_header(record), false);
            work_.link_descriptor(record_.get(), name);
        } else {
            record_ = work_.open(name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0600);
            append(native::record_header(record), false);
        }
        rt::HeldFolder* opened[] = {&new_, &part_, &old_};
        for (int i = 0; i < 3; ++i) {
            work_.make_folder(py::str(part_names[i]), 0700);
            *opened[i] = work_.open_folder(py::str(part_names[i]));
        }
        writer_path_ = new_.reachable_path(target_.name());
        if (writer_path_.is_none())
            rt::raise(PyExc_RuntimeError,
                      py::str("Cannot rewrite {!r} safely: this system gives open files no path (/proc/self/fd), "
                              "and another user can change {!r}.")
                          .format(target_.path(), where_->path()));
    } catch (...) {
        rt::quietly([&] { remove(); });
        throw;
    }
}

void Transaction::append(const std::string& line, bool synced) {
    const py::module_ o = rt::os();
    py::object data = py::bytes(line);
    for (std::size_t done = 0; done < line.size();) {
        py::object rest = done ? py::object(data[py::slice(static_cast<py::ssize_t>(done),
                                                           static_cast<py::ssize_t>(line.size()), 1)])
                               : data;
        done += o.attr("write")(record_.get(), rest).cast<std::size_t>();
    }
    if (synced) rt::sync(record_.get());
}

void Transaction::place(const std::function<void()>& check) {
    // A target that another process made meanwhile.
    if (target_.exists() && !writable_) writable_ = target_.open_for_writing();

    // Every new file checked and on disk, and the way to the saved copies
    // too, before anything changes.
    const py::list written = new_.names();
    entries_.clear();
    if (rt::contains(written, target_.name())) entries_.push_back(plan(target_.name()));
    for (py::handle name : written)
        if (!name.equal(target_.name())) entries_.push_back(plan(py::reinterpret_borrow<py::object>(name)));
    // A file copied into its place is synced there instead.
    for (const Entry& entry : entries_)
        if (entry.kind != PlacedStep::copied) rt::sync(entry.source.get());
    rt::sync(record_.get());
    work_.sync();
    where_->sync();

    keep_ = true;
    try {
        for (Entry& entry : entries_) take_place(entry);
        target_.folder().sync();
        check();
    } catch (py::error_already_set& e) {
        undo(e);
        throw;
    } catch (NameTaken&) {
        // The file's name is the first step: nothing was placed, and the
        // record goes on with the next try.
        keep_ = false;
        throw;
    } catch (...) {
        rt::quietly([&] {
            if (cli::put_back(steps_, target_.folder(), &old_, [&](std::size_t i) { return held_[i]; }).done)
                settle();
        });
        throw;
    }
}

Transaction::Entry Transaction::plan(const py::object& name) {
    const rt::HeldFolder& folder = target_.folder();
    Entry entry;
    entry.name = name;
    entry.main = name.equal(target_.name());
    // What takes the file's place is what the writer wrote, nothing else.
    const auto refuse = [&] {
        rt::raise(PyExc_RuntimeError, py::str("The writer left {!r}, which is no file of its own.").format(name));
    };
    try {
        entry.source = new_.open(name, O_RDWR | O_NONBLOCK);
    } catch (py::error_already_set& e) {
        if (!rt::is_os_error(e) || rt::error_number(e) != ELOOP) throw;
        refuse();
    }
    py::object made = rt::fstat(entry.source.get());
    if (!S_ISREG(rt::mode_of(made)) || !rt::ours(made) || made.attr("st_nlink").cast<long>() != 1) refuse();
    entry.made = rt::identity_of(made);

    if (entry.main) {
        // A rewrite that opens the path once the new file is there waits
        // until this one is settled.
        lock_now(entry.source.get());
        if (!target_.exists()) return entry;
        entry.into = writable_.get();
        entry.former = target_.identity();
        entry.kind = folder.holds(name, entry.former) && movable(entry) ? PlacedStep::moved : PlacedStep::copied;
        return entry;
    }

    // Beside the file, only the files of the file's owner are written over,
    // and only links of the user who rewrites are followed: in a folder
    // that others can write, any other may be another user's, to read what
    // is written into it or to lead it where that user may not write.
    const long owner = target_.exists() ? rt::owner_of(target_.status()) : static_cast<long>(geteuid());
    py::object status = folder.entry(name);
    if (status.is_none()) {
        // A new companion is no more open to others than the file.
        if (target_.exists()) {
            py::object file = target_.status();
            rt::os().attr("fchmod")(entry.source.get(), rt::mode_of(file) & 0777);
            try {
                rt::os().attr("fchown")(entry.source.get(), file.attr("st_uid"), file.attr("st_gid"));
            } catch (py::error_already_set& e) {
                if (!rt::is_os_error(e)) throw;
            }
        }
        return entry;
    }
    const unsigned long mode = rt::mode_of(status);
    if (S_ISLNK(mode)) {
        if (!rt::ours(status)) refuse_others_file(folder, name);
        entry.destination = folder.open_through_link(name, O_RDWR | O_NONBLOCK | O_NOCTTY);
    } else {
        if (!S_ISREG(mode)) refuse_no_file(folder, name, status);
        entry.destination = folder.open(name, O_RDWR | O_NONBLOCK | O_NOCTTY);
    }
    status = rt::fstat(entry.destination.get());
    if (!S_ISREG(rt::mode_of(status))) refuse_no_file(folder, name, status);
    if (rt::owner_of(status) != owner) refuse_others_file(folder, name);
    entry.into = entry.destination.get();
    entry.former = rt::identity_of(rt::fstat(entry.into));
    entry.kind = folder.holds(name, entry.former) && movable(entry) ? PlacedStep::moved : PlacedStep::copied;
    return entry;
}

// Moving the new file in keeps what writing over the path keeps: there is
// no other name, and the new file takes the mode, owner and group.
bool Transaction::movable(const Entry& entry) {
    py::object status = rt::fstat(entry.into);
    if (!S_ISREG(rt::mode_of(status)) || status.attr("st_nlink").cast<long>() != 1) return false;
    if (py::hasattr(rt::os(), "listxattr")) {
        try {
            // ACLs and other attributes would stay behind with the old file.
            if (py::len(rt::os().attr("listxattr")(entry.into)) != 0) return false;
        } catch (py::error_already_set& e) {
            if (!rt::is_os_error(e)) throw;
        }
    }
    const int source = entry.source.get();
    py::object uid = status.attr("st_uid"), gid = status.attr("st_gid");
    const unsigned long permissions = rt::mode_of(status) & 07777;
    // The mode first, while the file is ours; a new owner may drop its set-id bits.
    rt::os().attr("fchmod")(source, permissions);
    py::object own = rt::fstat(source);
    if (!py::object(own.attr("st_uid")).equal(uid) || !py::object(own.attr("st_gid")).equal(gid)) {
        try {
            rt::os().attr("fchown")(source, uid, gid);
        } catch (py::error_already_set& e) {
            if (!rt::is_os_error(e)) throw;
            return false;
        }
        own = rt::fstat(source);
    }
    return (rt::mode_of(own) & 07777) == permissions;
}

void Transaction::take_place(Entry& entry) {
    const rt::HeldFolder& folder = target_.folder();
    const auto record = [&](PlacedStep step, int held) {
        steps_.push_back(step);
        held_.push_back(held);
        append(native::record_line(step));
    };
    const std::string name = encoded(entry.name);
    switch (entry.kind) {
        case PlacedStep::created:
            record({PlacedStep::created, name, {}, entry.made}, -1);
            try {
                // Never over a file that another process made meanwhile.
                new_.link(entry.name, folder, entry.name);
                return;
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_FileExistsError) && entry.main) throw NameTaken{};
                if (!rt::is_os_error(e) || rt::error_number(e) != EXDEV) throw;
            }
            // The working folder is on another file system: a copy.
            entry.destination = folder.open(entry.name, O_WRONLY | O_CREAT | O_EXCL,
                                            static_cast<int>(rt::mode_of(rt::fstat(entry.source.get())) & 0777));
            entry.into = entry.destination.get();
            record({PlacedStep::created, name, {}, rt::identity_of(rt::fstat(entry.into))}, -1);
            rt::copy_bytes(entry.source.get(), entry.into);
            rt::sync(entry.into);
            return;
        case PlacedStep::moved:
            if (link_former(entry)) {
                old_.sync();
                record({PlacedStep::moved, name, entry.former, entry.made}, -1);
                try {
                    new_.move(entry.name, folder, entry.name);
                    return;
                } catch (py::error_already_set& e) {
                    // A file mounted on its own name, for one: copied then.
                    if (!rt::is_os_error(e)) throw;
                    old_.remove_if(entry.name, entry.former);
                }
            }
            entry.kind = PlacedStep::copied;
            [[fallthrough]];
        case PlacedStep::copied:
            save_former(entry);
            record({PlacedStep::copied, name, entry.former, {}}, entry.into);
            rt::copy_bytes(entry.source.get(), entry.into);
            rt::sync(entry.into);
            return;
    }
}

// Links the file that the new one replaces into "old"; false where no hard
// link can be made there.
bool Transaction::link_former(const Entry& entry) {
    try {
        if (rt::descriptors_have_paths(entry.into)) {
            old_.link_descriptor(entry.into, entry.name);
            return true;
        }
        // By name: the file we opened, or nothing.
        target_.folder().link(entry.name, old_, entry.name);
        if (old_.holds(entry.name, entry.former)) return true;
        rt::os().attr("unlink")(entry.name, "dir_fd"_a = old_.fd());
    } catch (py::error_already_set& e) {
        if (!rt::is_os_error(e)) throw;
    }
    return false;
}

// The former bytes into "old", complete and on disk before they get their
// name there.
void Transaction::save_former(const Entry& entry) {
    {
        const rt::Descriptor saved = part_.open(entry.name, O_WRONLY | O_CREAT | O_EXCL);
        rt::copy_bytes(entry.into, saved.get());
        rt::sync(saved.get());
    }
    part_.move(entry.name, old_, entry.name);
    old_.sync();
}

int Transaction::placed_file() const {
    for (const Entry& entry : entries_) {
        if (!entry.main) continue;
        if (entry.kind == PlacedStep::copied || entry.destination) return entry.into;
        return entry.source.get();
    }
    // The writer wrote nothing under the file's name: the file is as it was.
    return target_.exists() ? target_.fd() : -1;
}

void Transaction::undo(py::error_already_set& failed) {
    PutBack back;
    try {
        back = cli::put_back(steps_, target_.folder(), &old_, [&](std::size_t i) { return held_[i]; });
    } catch (py::error_already_set&) {
        rt::raise_in_handler(failed, PyExc_RuntimeError,
                             py::str("Could not put back what was placed of {!r}; the former content is kept in {!r}.")
                                 .format(target_.path(), old_.path()));
    }
    if (back.done) {
        settle();
        return;
    }
    rt::raise_in_handler(failed, PyExc_RuntimeError, kept_message(target_.folder(), old_, back.kept));
}

void Transaction::commit() {
    settle();
    remove();
}

// Nothing left to undo, in place for good or all back: the record says so
// before the saved copies go, so that a kill meanwhile leaves nothing to
// undo from copies half removed.
void Transaction::settle() {
    try {
        append(native::record_done_line());
    } catch (py::error_already_set& e) {
        if (!rt::is_os_error(e)) throw;
        // Without its record, the folder is not looked into either.
        work_.remove_if(py::str(record_name), rt::identity_of(rt::fstat(record_.get())));
    }
    keep_ = false;
}

void Transaction::remove() {
    if (!work_) return;
    remove_working_folder(*where_, name_, work_);
    work_ = rt::HeldFolder();
}

PutBack put_back(const std::vector<PlacedStep>& steps, const rt::HeldFolder& folder, const rt::HeldFolder* old,
                 const std::function<int(std::size_t)>& held) {
    struct Action {
        py::object name;
        rt::Descriptor opened;
        int file = -1;           // copied: the file to write back into
        rt::Descriptor saved;    // copied: its former bytes
    };
    const auto keeps = [&](const py::object& name, const rt::Identity* id) {
        if (!old) return false;
        py::object status = old->entry(name);
        return !status.is_none() && S_ISREG(rt::mode_of(status)) && rt::ours(status) &&
               (!id || rt::identity_of(status) == *id);
    };

    // Look: what each step left, and whether it can be put back.
    PutBack result{true, {}};
    std::vector<Action> actions(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const PlacedStep& step = steps[i];
        Action& action = actions[i];
        action.name = decoded(step.name);
        switch (step.kind) {
            case PlacedStep::created:
                break;  // what is there now is ours or not: removed only if ours
            case PlacedStep::moved:
                if (keeps(action.name, &step.former)) result.kept.push_back(action.name);
                if (folder.holds(action.name, step.former)) break;
                if (!keeps(action.name, &step.former) ||
                    !(folder.entry(action.name).is_none() || folder.holds(action.name, step.placed)))
                    result.done = false;
                break;
            case PlacedStep::copied: {
                if (!keeps(action.name, nullptr)) {
                    result.done = false;
                    break;
                }
                result.kept.push_back(action.name);
                action.file = held(i);
                try {
                    if (action.file < 0) {
                        py::object status = folder.entry(action.name);
                        // Through a link of ours, as the rewrite went.
                        if (!status.is_none() && S_ISLNK(rt::mode_of(status)) && rt::ours(status))
                            action.opened = folder.open_through_link(action.name, O_RDWR | O_NONBLOCK | O_NOCTTY);
                        else
                            action.opened = folder.open(action.name, O_RDWR | O_NONBLOCK | O_NOCTTY);
                        action.file = action.opened.get();
                    }
                    action.saved = old->open(action.name, O_RDONLY | O_NONBLOCK);
                    if (rt::identity_of(rt::fstat(action.file)) != step.former) result.done = false;
                } catch (py::error_already_set& e) {
                    if (!rt::is_os_error(e)) throw;
                    result.done = false;
                }
                break;
            }
        }
    }
    if (!result.done) return result;

    // Change, last first.
    for (std::size_t i = steps.size(); i-- > 0;) {
        const PlacedStep& step = steps[i];
        Action& action = actions[i];
        switch (step.kind) {
            case PlacedStep::created:
                folder.remove_if(action.name, step.placed);
                break;
            case PlacedStep::moved:
                if (folder.holds(action.name, step.former)) {
                    if (old) old->remove_if(action.name, step.former);
                } else {
                    old->move(action.name, folder, action.name);
                }
                break;
            case PlacedStep::copied:
                rt::copy_bytes(action.saved.get(), action.file);
                rt::sync(action.file);
                break;
        }
    }
    folder.sync();
    result.kept.clear();
    return result;
}

}  // namespace quorvex::cli
