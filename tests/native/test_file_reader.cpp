/*
 * Exercises FileReader over temporary files and pipes: line reading with newlines kept or
 * translated, across chunk sizes small enough to split lines and line ends; raw byte reads with
 * positions and remaining counts; reading the rest of a pipe of unknown length; and how the reader
 * calls its Host. RecordingHost logs "(" and ")" around each wait and "c" at each checkpoint,
 * asserting waits never nest and checkpoints never fall inside a wait, and can throw at a chosen
 * checkpoint to stop a read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/file_reader.hpp"

namespace quorvex::native {
namespace {

// A temporary file holding `content`, open for reading.
class TempFile {
public:
    explicit TempFile(const std::string& content) {
        char name[] = "/tmp/quorvex-reader-XXXXXX";
        fd_ = mkstemp(name);
        // Unlinked at once: the data stays readable through fd_ and the file disappears when it is
        // closed.
        unlink(name);
        EXPECT_EQ(write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        // Rewinds after writing so the reader starts at the first byte.
        lseek(fd_, 0, SEEK_SET);
    }
    ~TempFile() { close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

std::vector<std::string> lines(FileReader& r, bool universal) {
    std::vector<std::string> out;
    for (;;) {
        const std::string_view line = universal ? r.readline_universal() : r.readline();
        // An empty view marks the end, since any other line holds at least one byte.
        if (line.empty()) return out;
        out.emplace_back(line);
    }
}

TEST(FileReader, LinesKeepTheirEnds) {
    TempFile f("a\nbb\r\n\nlast");
    FileReader r(f.fd(), standalone(), 4);  // small chunks: lines cross refills
    EXPECT_EQ(lines(r, false), (std::vector<std::string>{"a\n", "bb\r\n", "\n", "last"}));
}

TEST(FileReader, UniversalNewlines) {
    for (std::size_t chunk : {1, 2, 3, 64}) {
        // "\n\r\r\n" after "c" gives three lines, "c\n", "\n" from the lone "\r" and "\n" from
        // "\r\n"; chunk size 1 splits every "\r\n" across refills.
        TempFile f("a\r\nb\rc\n\r\r\nd\r");
        FileReader r(f.fd(), standalone(), chunk);
        EXPECT_EQ(lines(r, true), (std::vector<std::string>{"a\n", "b\n", "c\n", "\n", "\n", "d\n"})) << chunk;
    }
}

TEST(FileReader, LongLinesGrowTheBuffer) {
    const std::string longline(10000, 'x');
    TempFile f(longline + "\nz");
    FileReader r(f.fd(), standalone(), 16);
    // A 10000-byte line read in 16-byte chunks must be returned whole.
    EXPECT_EQ(lines(r, false), (std::vector<std::string>{longline + "\n", "z"}));
}

TEST(FileReader, BytesRunsAndPositions) {
    std::string content = "(1 x)\n";
    // Bytes 0 to 99 include '\n', so read() must not stop at line ends.
    for (int i = 0; i < 100; ++i) content += static_cast<char>(i);
    content += ")end";
    TempFile f(content);
    FileReader r(f.fd(), standalone(), 8);
    EXPECT_EQ(r.readline(), "(1 x)\n");
    EXPECT_EQ(r.tell(), 6);
    char run[100];
    ASSERT_EQ(r.read(run, 100), 100u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(run[i], static_cast<char>(i));
    EXPECT_EQ(r.read_byte(), ')');
    // 6 bytes of line, 100 of run and 1 byte give 107; "end" leaves 3 of the 110.
    EXPECT_EQ(r.tell(), 107);
    EXPECT_EQ(r.bytes_left(), 3);
    char rest[10];
    // A short read returns how many bytes were copied.
    EXPECT_EQ(r.read(rest, 10), 3u);
    // read_byte gives -1 at the end of the file.
    EXPECT_EQ(r.read_byte(), -1);
    EXPECT_TRUE(r.readline().empty());
}

TEST(FileReader, ReadRestOfAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "head\ntail", 9), 9);
    close(fds[1]);
    FileReader r(fds[0], standalone(), 2);
    EXPECT_EQ(r.readline(), "head\n");
    // A pipe has no known size, so bytes_left is -1.
    EXPECT_EQ(r.bytes_left(), -1);
    const std::vector<char> rest = r.read_rest();
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "tail");
    close(fds[0]);
}

// Records what the reader tells its host.
struct RecordingHost : Host {
    std::string log;
    // Post-increment in checkpoint() makes 0 stop at the very first checkpoint.
    int stop_at_checkpoint = -1;  // throw at this checkpoint, counting from 0
    int checkpoints = 0;
    bool waiting = false;

    void begin_wait() override {
        EXPECT_FALSE(waiting);
        waiting = true;
        log += "(";
    }
    void end_wait() override {
        EXPECT_TRUE(waiting);
        waiting = false;
        log += ")";
    }
    void checkpoint() override {
        EXPECT_FALSE(waiting);
        log += "c";
        if (checkpoints++ == stop_at_checkpoint) throw std::runtime_error("interrupted");
    }
};

TEST(FileReader, EveryReadWaitsThroughTheHostAndEachChunkEndsAtACheckpoint) {
    TempFile f("0123456789");
    RecordingHost host;
    FileReader r(f.fd(), host, 4);
    EXPECT_EQ(r.readline(), "0123456789");
    // Three chunks, then the read that finds the end of the file.
    EXPECT_EQ(host.log, "()c()c()c()");
}

TEST(FileReader, APipeHandsOverWhatItHasWithoutWaitingForAFullChunk) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "line\n", 5), 5);
    // 64 KiB chunks, far larger than the five bytes written.
    FileReader r(fds[0], standalone(), 1 << 16);
    // The writer is still open: a reader that waited for a full chunk would hang.
    EXPECT_EQ(r.readline(), "line\n");
    close(fds[1]);
    EXPECT_TRUE(r.readline().empty());
    close(fds[0]);
}

TEST(FileReader, AThrowingCheckpointStopsTheReading) {
    TempFile f("a\nb\nc\n");
    RecordingHost host;
    host.stop_at_checkpoint = 1;
    FileReader r(f.fd(), host, 2);
    // The first chunk "a\n" passes checkpoint 0; the second chunk reaches checkpoint 1, which
    // throws.
    EXPECT_EQ(r.readline(), "a\n");
    EXPECT_THROW(r.readline(), std::runtime_error);
}

TEST(FileReader, ASignalDuringAWaitReachesTheHost) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct sigaction action {}, old{};
    // The handler does nothing, so the signal only interrupts the blocking read.
    action.sa_handler = [](int) {};
    sigaction(SIGALRM, &action, &old);  // without SA_RESTART: read() fails with EINTR
    RecordingHost host;
    host.stop_at_checkpoint = 0;
    FileReader r(fds[0], host, 16);
    // Fires after 20 ms while the reader waits on an empty pipe whose writer is still open.
    ualarm(20000, 0);
    EXPECT_THROW(r.readline(), std::runtime_error);
    // The wait is closed before the checkpoint that throws, and nothing was read.
    EXPECT_EQ(host.log, "()c");
    // Restores the previous SIGALRM handler before the pipe is closed.
    sigaction(SIGALRM, &old, nullptr);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace quorvex::native
