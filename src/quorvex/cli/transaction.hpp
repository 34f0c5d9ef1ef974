// An in-place rewrite as one transaction over the file and the files that
// its writer puts beside it (an XDMF file's HDF5 data: its companions).
//
// The writer writes into a working folder of the rewrite's own, ".quorvex-…"
// (mode 700, locked while the rewrite lives), beside the file or, where its
// folder takes none, in the user's own folder (own_folder).  It holds:
//   record  what the rewrite is of, and each step that changed the file's
//           folder, appended and synced before the step (see
//           native/rewrite_record.hpp);
//   new     what the writer wrote;
//   part    former bytes being saved;
//   old     former content, complete and on disk.
// Each new file then takes the place of its namesake beside the file: moved
// there where that is the same as writing over the path, else copied into
// the old file itself, whose bytes wait in "old".  A failure puts back all
// that was placed; so does the next rewrite of the file, through any of its
// names, after a kill (recovery.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "native/rewrite_record.hpp"
#include "quorvex/cli/target.hpp"
#include "runtime/held_folder.hpp"

namespace quorvex::cli {

// Raised by Transaction::place where the file was to be made and another
// process made one under its name meanwhile; nothing was placed.
struct NameTaken {};

class Transaction {
public:
    // Makes the working folder for a rewrite of `target`, an existing file
    // or an output to be made.  Raises, with nothing changed, where the
    // file may not be written, and where no working folder is to be had
    // where a power cut spares it.
    explicit Transaction(const Target& target);
    // Removes the working folder, unless former content it keeps may still
    // be needed.
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Where the writer writes the file: under its own name, in "new",
    // through the folder's descriptor where the system allows.
    const py::object& writer_path() const { return writer_path_; }

    // Puts each file the writer made in place of its namesake beside the
    // file, the file first, then runs `check`; on any failure puts back all
    // that was placed and raises.  Where a former content cannot be put
    // back, raises RuntimeError naming where it is kept, and the working
    // folder stays.  The target's new file is locked before it takes the
    // file's name, until this object is gone.
    void place(const std::function<void()>& check);

    // After place(): the open file that now has the file's name.
    int placed_file() const;

    // Puts back all that place() placed, after `failed` (a failure of its
    // own, or of the report that it was placed); raises, in the handling of
    // `failed`, where that cannot be, naming what the working folder keeps.
    void undo(py::error_already_set& failed);

    // In place for good: recorded so, then the working folder removed.
    void commit();

private:
    struct Entry;
    void make_working_folder();
    // Appends `line` to the record, synced unless said otherwise.
    void append(const std::string& line, bool synced = true);
    Entry plan(const py::object& name);
    void take_place(Entry& entry);
    bool movable(const Entry& entry);
    bool link_former(const Entry& entry);
    void save_former(const Entry& entry);
    void settle();
    void remove();

    const Target& target_;
    rt::Descriptor writable_;  // the file, open for writing
    std::optional<rt::HeldFolder> own_;
    const rt::HeldFolder* where_ = nullptr;  // the folder that holds the working folder
    py::object name_;                        // the working folder's name there
    rt::HeldFolder work_, new_, part_, old_;
    rt::Descriptor record_;
    py::object writer_path_;
    std::vector<Entry> entries_;
    std::vector<native::PlacedStep> steps_;  // as recorded
    std::vector<int> held_;                  // per step, the descriptor of its file, or -1
    // Set before anything is placed, and cleared only once all is known to
    // be back or in place for good: the working folder stays while set.
    bool keep_ = false;
};

struct PutBack {
    bool done;                     // all is back as it was
    std::vector<py::object> kept;  // else: the names whose former content "old" keeps
};

// Puts back, last first, what `steps` of a rewrite placed in `folder`, from
// the former content that `old` keeps (none where no step needs it);
// `held(i)` is a descriptor of step i's file where one is open, else -1.
// Looks first, then changes: where a step cannot be put back (its name
// holds neither what the rewrite placed nor what it replaced, or its saved
// copy is gone), changes nothing.
PutBack put_back(const std::vector<native::PlacedStep>& steps, const rt::HeldFolder& folder,
                 const rt::HeldFolder* old, const std::function<int(std::size_t)>& held);

// A name of the system's (bytes) as the interpreter gives it, and back.
py::object decoded(const std::string& name);
std::string encoded(py::handle name);

}  // namespace quorvex::cli
