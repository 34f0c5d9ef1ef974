/*
 * Tests the rewrite record, a text made of a header, one line per placed step and an optional done
 * line. record_header, record_line and record_done_line write it, and parse_record reads it back.
 * The written helper joins the parts in that order, so any prefix of its text stands for a record
 * cut off mid-write. parse_record gives no record while the header is incomplete or wrong, and
 * otherwise keeps steps up to the first line it cannot read.
 */
#include <gtest/gtest.h>

#include "native/rewrite_record.hpp"

namespace quorvex::native {
namespace {

// The folder path holds a space and a newline, so the header must carry both for the round trip to
// pass.
RewriteRecord sample() {
    RewriteRecord record;
    record.folder = {2049, 17};
    record.name = "mesh.xdmf";
    record.file = Identity{2049, 4242};
    record.folder_path = "/data/with space\nand line";
    return record;
}

std::string written(const RewriteRecord& record) {
    std::string text = record_header(record);
    for (const PlacedStep& step : record.steps) text += record_line(step);
    if (record.done) text += record_done_line();
    return text;
}

TEST(RewriteRecord, ReadsBackWhatWasWritten) {
    RewriteRecord record = sample();
    // A name may hold any bytes, including 0xff and a zero byte, and former or placed may be
    // empty, so the step line has to encode all of these.
    record.steps = {
        {PlacedStep::moved, "mesh.xdmf", {2049, 4242}, {2049, 99}},
        {PlacedStep::created, std::string("h\xff\0x", 4), {}, {2049, 100}},
        {PlacedStep::copied, "mesh.h5", {7, 8}, {}},
    };
    const auto read = parse_record(written(record));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->folder, record.folder);
    EXPECT_EQ(read->name, record.name);
    EXPECT_EQ(read->file, record.file);
    EXPECT_EQ(read->folder_path, record.folder_path);
    EXPECT_FALSE(read->done);
    ASSERT_EQ(read->steps.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read->steps[i].kind, record.steps[i].kind) << i;
        EXPECT_EQ(read->steps[i].name, record.steps[i].name) << i;
        EXPECT_EQ(read->steps[i].former, record.steps[i].former) << i;
        EXPECT_EQ(read->steps[i].placed, record.steps[i].placed) << i;
    }
}

TEST(RewriteRecord, ANewFileAndDone) {
    RewriteRecord record = sample();
    // The header must still parse without a file identity, and a done line straight after the
    // header sets done.
    record.file.reset();
    record.done = true;
    const auto read = parse_record(written(record));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->file);
    EXPECT_TRUE(read->done);
}

// A kill or a power cut cuts the text anywhere: what is complete counts,
// and a step whose line is cut short never began.
TEST(RewriteRecord, ATextCutAnywhereKeepsOnlyCompleteLines) {
    RewriteRecord record = sample();
    record.steps = {{PlacedStep::moved, "a", {1, 2}, {1, 3}}, {PlacedStep::copied, "b", {1, 4}, {}}};
    record.done = true;
    const std::string text = written(record);
    const std::size_t header = record_header(record).size();
    const std::size_t first = header + record_line(record.steps[0]).size();
    const std::size_t second = first + record_line(record.steps[1]).size();
    // Every prefix length is tried, from nothing to the whole text.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        const auto read = parse_record(std::string_view(text).substr(0, cut));
        // Until the whole header is present there is no record at all.
        if (cut < header) {
            EXPECT_FALSE(read) << cut;
            continue;
        }
        ASSERT_TRUE(read) << cut;
        // A step counts only once its line is complete, which happens exactly at first or at
        // second.
        EXPECT_EQ(read->steps.size(), cut < first ? 0u : cut < second ? 1u : 2u) << cut;
        // done is set only when the final done line is whole.
        EXPECT_EQ(read->done, cut == text.size()) << cut;
    }
}

TEST(RewriteRecord, MalformedTexts) {
    const std::string header = record_header(sample());
    for (const std::string text : {
             // Three texts are rejected: a header whose first line names a different version, a
             // text that is no header, and a header whose folder value contains the digit g.
             std::string("quorvex-rewrite 2\n") + header.substr(header.find('\n') + 1),
             std::string("junk\n"),
             header.substr(0, header.find("folder")) + "folder 6g\n",
         })
        EXPECT_FALSE(parse_record(text)) << text;
    // Reading stops at a line it does not know.
    const auto read = parse_record(header + "moved 61 1 2 3\ncopied 61 1 2\n");
    // Even the first step line is refused here. The steps stay empty rather than skipping ahead to
    // the copied line.
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->steps.empty());
}

}  // namespace
}  // namespace quorvex::native
