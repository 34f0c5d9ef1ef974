/*
 * Writes and reads back the text of a rewrite record. The text has a magic line, a target line
 * (folder identity, hex name, file identity or "- -"), a folder line with the hex path, then step
 * lines and possibly "done". record_header, record_line and record_done_line produce lines that
 * parse_record accepts. hex/unhex and identity/parse_identity are the paired encodings of a field.
 * Parsing needs all three header lines, and keeps steps up to "done" or up to the first line it
 * cannot read.
 */
#include "native/rewrite_record.hpp"

#include <charconv>

#include "native/text.hpp"

namespace quorvex::native {

namespace {

constexpr std::string_view magic = "quorvex-rewrite 1";
// hex writes lowercase only; unhex reads through from_chars in base 16, which also accepts
// uppercase.
constexpr const char* digits = "0123456789abcdef";

// Names and paths are any bytes but NUL: hex keeps each line one line.
std::string hex(std::string_view bytes) {
    std::string out;
    out.reserve(2 * bytes.size() + 1);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    // An empty string would leave an empty word between two spaces, so "-" stands in for it. hex
    // never writes '-', so unhex can map it back without ambiguity.
    return out.empty() ? "-" : out;
}

std::optional<std::string> unhex(std::string_view text) {
    if (text == "-") return std::string();
    if (text.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        // Each pair must be two hex digits consumed in full: "0g" parses 0 and stops at 'g', and
        // the end check rejects it.
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (error != std::errc() || end != text.data() + i + 2) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// Two decimal words separated by a space, which parse_identity reads back from two adjacent words.
std::string identity(const Identity& id) { return number(id.device) + " " + number(id.inode); }

std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    // The whole text must be digits. An empty word or a value above 2^64 - 1 gives an error and so
    // no number.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The identity in words[at], words[at + 1].
std::optional<Identity> parse_identity(const std::vector<std::string_view>& words, std::size_t at) {
    if (words.size() < at + 2) return std::nullopt;
    const auto device = parse_number(words[at]), inode = parse_number(words[at + 1]);
    if (!device || !inode) return std::nullopt;
    return Identity{*device, *inode};
}

std::optional<PlacedStep> parse_step(const std::vector<std::string_view>& words) {
    struct Shape {
        std::string_view word;
        PlacedStep::Kind kind;
        std::size_t size;
    };
    static constexpr Shape shapes[] = {
        {"created", PlacedStep::created, 4}, {"moved", PlacedStep::moved, 6}, {"copied", PlacedStep::copied, 4}};
    for (const Shape& shape : shapes) {
        if (words.empty() || words[0] != shape.word) continue;
        // A matching kind word with the wrong word count rejects the line instead of trying the
        // other shapes.
        if (words.size() != shape.size) return std::nullopt;
        auto name = unhex(words[1]);
        auto first = parse_identity(words, 2);
        if (!name || !first) return std::nullopt;
        PlacedStep step{shape.kind, std::move(*name), {}, {}};
        if (shape.kind == PlacedStep::moved) {
            auto placed = parse_identity(words, 4);
            if (!placed) return std::nullopt;
            step.former = *first;
            step.placed = *placed;
        } else if (shape.kind == PlacedStep::created) {
            step.placed = *first;
        } else {
            step.former = *first;
        }
        return step;
    }
    return std::nullopt;
}

}  // namespace

std::string record_header(const RewriteRecord& record) {
    return std::string(magic) + "\n" + "target " + identity(record.folder) + " " + hex(record.name) + " " +
           (record.file ? identity(*record.file) : "- -") + "\n" + "folder " + hex(record.folder_path) + "\n";
}

std::string record_line(const PlacedStep& step) {
    switch (step.kind) {
        case PlacedStep::created:
            return "created " + hex(step.name) + " " + identity(step.placed) + "\n";
        case PlacedStep::moved:
            return "moved " + hex(step.name) + " " + identity(step.former) + " " + identity(step.placed) + "\n";
        case PlacedStep::copied:
            break;
    }
    // Placing the copied line after the switch gives every path a return, even for a kind value
    // outside the enum.
    return "copied " + hex(step.name) + " " + identity(step.former) + "\n";
}

std::string record_done_line() { return "done\n"; }

std::optional<RewriteRecord> parse_record(std::string_view text) {
    std::vector<std::string_view> lines;
    // Only complete lines count.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (lines.size() < 3 || lines[0] != magic) return std::nullopt;

    RewriteRecord record;
    std::vector<std::string_view> words;
    split_at(lines[1], ' ', words);
    // Six words: "target", the folder's device and inode, the hex name, and the file's device and
    // inode or two dashes.
    if (words.size() != 6 || words[0] != "target") return std::nullopt;
    const auto folder = parse_identity(words, 1);
    auto name = unhex(words[3]);
    if (!folder || !name) return std::nullopt;
    record.folder = *folder;
    record.name = std::move(*name);
    // Only two dashes mean no file; a single dash next to a number fails parse_identity, and the
    // whole record is rejected.
    if (words[4] != "-" || words[5] != "-") {
        const auto file = parse_identity(words, 4);
        if (!file) return std::nullopt;
        record.file = *file;
    }
    words.clear();
    split_at(lines[2], ' ', words);
    if (words.size() != 2 || words[0] != "folder") return std::nullopt;
    auto path = unhex(words[1]);
    if (!path) return std::nullopt;
    record.folder_path = std::move(*path);

    // Step lines start at the fourth line. Lines after "done" are ignored, and a malformed line
    // ends the steps while the record and its earlier steps stand.
    for (std::size_t i = 3; i < lines.size(); ++i) {
        if (lines[i] == "done") {
            record.done = true;
            break;
        }
        words.clear();
        split_at(lines[i], ' ', words);
        auto step = parse_step(words);
        if (!step) break;
        record.steps.push_back(std::move(*step));
    }
    return record;
}

}  // namespace quorvex::native
