// The record an in-place rewrite keeps in its working folder: which file it
// rewrites, by identity, and each step that changed the file's folder, so
// that the next rewrite of the file can undo what a killed one left.
//
// A text of lines, appended and synced one at a time, each before the step
// it announces.  A line that a kill or a power cut cut short is no line:
// reading stops at the first one that is incomplete or malformed, and the
// step it would have announced never began.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::native {

// A file by device and inode.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const Identity& a, const Identity& b) {
        return a.device == b.device && a.inode == b.inode;
    }
    friend bool operator!=(const Identity& a, const Identity& b) { return !(a == b); }
};

// A step that changed an entry `name` of the file's folder.
struct PlacedStep {
    enum Kind {
        created,  // `placed` took the free name
        moved,    // `placed` took the name of `former`, which "old" keeps
        copied,   // the bytes of the new file went into `former`, whose former bytes "old" keeps
    };
    Kind kind;
    std::string name;  // bytes, as the system names it
    Identity former;   // moved, copied
    Identity placed;   // created, moved
};

struct RewriteRecord {
    Identity folder;               // the file's folder
    std::string name;              // the file's name in it
    std::optional<Identity> file;  // none where the file is made (a new output)
    std::string folder_path;       // for messages, and to find the folder from elsewhere
    std::vector<PlacedStep> steps;
    bool done = false;  // in place for good, and said so: nothing to undo
};

// The first lines: what the rewrite is of.
std::string record_header(const RewriteRecord& record);
std::string record_line(const PlacedStep& step);
std::string record_done_line();

// The record in `text`, or none where it has no complete header.
std::optional<RewriteRecord> parse_record(std::string_view text);

}  // namespace quorvex::native
