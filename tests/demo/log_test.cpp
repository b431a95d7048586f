// The demo server's log, in-process, the time passed in: a write that fails
// gives the log up for a while, not for a write on every turn, and every
// line lost is counted and told once the log takes lines again.
#include "log.h"

#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using std::chrono::milliseconds;

const Clock::time_point start{};

Clock::time_point at(int ms)
{
    return start + milliseconds(ms);
}

// A log on /dev/full, whose every write fails as on a full disk; it can be
// moved to a pipe, as a disk that has room again.
class FullLog : public testing::Test {
  protected:
    void SetUp() override
    {
        full_ = Fd(open("/dev/full", O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(full_) << "no /dev/full";
        log_.fd = full_.get();
        log_.isFile = true;
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        reader_ = Fd(ends[0]);
        writer_ = Fd(ends[1]);
    }

    // Makes the log take lines again, on the pipe.
    void make_room() { log_.fd = writer_.get(); }

    std::string taken()
    {
        char buffer[4096];
        ssize_t n = read(reader_.get(), buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

    Log log_;
    Fd full_;
    Fd reader_;
    Fd writer_;
};

TEST_F(FullLog, IsGivenUpForASecondAfterAFailedWrite)
{
    log_line(log_, "one", at(0));
    write_log(log_, at(0));
    EXPECT_FALSE(log_waiting(log_)) << "a failed write is tried again on the next turn";
    ASSERT_TRUE(log_due(log_).has_value());
    EXPECT_EQ(*log_due(log_), at(1000));
    // Lines that come meanwhile are counted, not queued.
    log_line(log_, "two", at(500));
    write_log(log_, at(999));
    EXPECT_FALSE(log_waiting(log_));
    EXPECT_EQ(log_.text, "");
    // Once its time has come, the turn's lines are queued again.
    resume_log(log_, at(1000));
    log_line(log_, "three", at(1000));
    EXPECT_TRUE(log_waiting(log_));
}

TEST_F(FullLog, CountsEveryLineLostAndTellsThemOnce)
{
    log_line(log_, "one", at(0));
    log_line(log_, "two", at(0));
    write_log(log_, at(0)); // both lost
    log_line(log_, "three", at(0));
    // Tried again at its time: the notice itself is lost, its lines still
    // untold.
    write_log(log_, at(1000));
    log_line(log_, "four", at(1000));
    make_room();
    write_log(log_, at(2000));
    log_line(log_, "five", at(2000));
    write_log(log_, at(2001));
    EXPECT_EQ(taken(),
              "txserver-demo: 4 log lines dropped while the log was not taking them\nfive\n");
    EXPECT_EQ(log_.dropped, 0u);
    EXPECT_EQ(log_due(log_), std::nullopt);
}

struct WriteCase {
    const char *name = "";
    LogWrite result;
    bool writeOn = false;
    uint64_t past = 0;  // bytes done with, written or dropped
    size_t queued = 0;  // lines still queued
    size_t dropped = 0; // lines counted as lost
    bool paused = false;
    bool gone = false;
};

class Writes : public testing::TestWithParam<WriteCase> {};

// Two lines queued, "one" and "two" (eight bytes), and one write's outcome.
TEST_P(Writes, MoveTheLogAsTheyShould)
{
    const WriteCase &c = GetParam();
    Log log;
    log_line(log, "one", at(0));
    log_line(log, "two", at(0));
    EXPECT_EQ(note_write(log, c.result, at(0)), c.writeOn);
    EXPECT_EQ(log.past, c.past);
    EXPECT_EQ(log.marks.size(), c.queued);
    EXPECT_EQ(log.dropped, c.dropped);
    EXPECT_EQ(log.pausedUntil.has_value(), c.paused);
    EXPECT_EQ(log.gone, c.gone);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Writes,
    testing::Values(
        WriteCase{.name = "taken", .result = {8}, .writeOn = true, .past = 8},
        WriteCase{.name = "partial", .result = {5}, .writeOn = true, .past = 5, .queued = 1},
        WriteCase{.name = "line_end_only", .result = {4}, .writeOn = true, .past = 4, .queued = 1},
        // A write that would wait, as on a terminal stopped with Ctrl-S,
        // loses nothing.
        WriteCase{.name = "would_wait", .result = {-1, EAGAIN}, .queued = 2},
        WriteCase{.name = "interrupted", .result = {-1, EINTR}, .queued = 2},
        WriteCase{
            .name = "file_too_big", .result = {-1, EFBIG}, .past = 8, .dropped = 2, .paused = true},
        WriteCase{
            .name = "disk_full", .result = {-1, ENOSPC}, .past = 8, .dropped = 2, .paused = true},
        WriteCase{
            .name = "reader_gone", .result = {-1, EPIPE}, .past = 8, .dropped = 2, .gone = true}),
    CaseName());

// A notice written in pieces
// tells its lines once whole, and the lines after it stay counted.
TEST(Notices, WrittenInPiecesTellTheirLinesOnce)
{
    Log log;
    log.dropped = 3;
    log_line(log, "one", at(0)); // the notice goes first
    const size_t notice = log.text.size() - 4;
    for (size_t done = 0; done < notice; done += 10) {
        note_write(log, {static_cast<ssize_t>(std::min<size_t>(10, notice - done))}, at(0));
        EXPECT_EQ(log.marks.size(), done + 10 < notice ? 2u : 1u);
    }
    // A failure now drops "one" alone.
    note_write(log, {-1, ENOSPC}, at(0));
    EXPECT_EQ(log.dropped, 1u);
}

// A reader that has gone is written to no more, ever.
TEST(GoneLog, IsNeverTriedAgain)
{
    // As the server does, so that the write fails rather than kill.
    (void)signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Fd writer(ends[1]);
    close(ends[0]);
    Log log;
    log.fd = writer.get();
    log_line(log, "one", at(0));
    write_log(log, at(0));
    EXPECT_TRUE(log.gone);
    EXPECT_EQ(log_due(log), std::nullopt);
    log_line(log, "two", at(0));
    EXPECT_FALSE(log_waiting(log));
}

} // namespace
