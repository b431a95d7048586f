// Standard streams in the state another program may leave them in:
// non-blocking, or closed.
#include "fake_server.h"
#include "harness.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

// Input arrives in pieces with pauses, and the hints and the reply are more
// than the small pipes hold, so every stream meets EAGAIN on the way.
TEST(NonBlockingStreams, LoseNothing)
{
    const std::string reply(1 << 20, 'r');
    FakeServer server({.replyTime = ReplyTime::afterClose, .reply = reply + "\n"});
    ASSERT_LISTENING(server);
    ClientSetup setup;
    setup.input = fields + repeated("x\n", 500) + "N\n" + repeated("x\n", 500) + "R\n";
    setup.chunkSizes = {1, 2, 3, 5, 100, 1000};
    setup.child.nonBlocking = true;

    ClientRun run = run_client(setup);
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.err == dialogue_prompts(500, 500)) << run.err.size() << " bytes of prompts";
    EXPECT_TRUE(run.out == "Message from server: " + reply + "\n")
        << run.out.size() << " bytes of output";
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, "N7 alice bob 10 true\n");
}

// No socket may take the number of a closed stream and be written to as
// that stream, also where /dev/null cannot be opened, nor where the owner
// lookup's socket, which opens first, cannot be had (a filter fails it). The
// request is long enough for a connection to come while it is written, so
// that its refusal is told, and the reply is longer than a pipe holds, so
// that what stands in for a closed stream must take it all without a
// reader. With standard input closed too, its reads fail.
struct ClosedCase {
    const char *name = "";
    bool stdinToo = false;
    bool stderrToo = false;
    bool withoutDevNull = false;
    bool withoutLookup = false;
};

class ClosedStreams : public testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStreams, NothingIsMisdirected)
{
    const ClosedCase &c = GetParam();
    if (const char *why = c.withoutLookup ? owner_lookup_cannot_be_taken() : nullptr)
        GTEST_SKIP() << why;
    FakeServer server({.replyTime = ReplyTime::afterClose,
                       .reply = std::string(200000, 'r') + "\n",
                       .earlyReply = "early\n"});
    ASSERT_LISTENING(server);
    const std::string id(more_than_the_socket_buffers_hold(), '7');
    ClientSetup setup;
    setup.input = id + "\nalice\nbob\n10\nN\nR\n";
    setup.child.closedStdin = c.stdinToo;
    setup.child.closedStdout = true;
    setup.child.closedStderr = c.stderrToo;
    setup.child.withoutDevNull = c.withoutDevNull;
    setup.child.withoutOwnerLookup = c.withoutLookup;

    ClientRun run = run_client(setup);
    std::vector<Request> requests = server.stop();

    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == setup_failed)
        GTEST_SKIP() << "no mount namespace of its own here";
    EXPECT_EQ(run.status, 0);
    if (c.stdinToo) {
        EXPECT_EQ(run.err, c.stderrToo ? "" : line_prompts + fake_question);
        EXPECT_EQ(requests.size(), 0u);
        return;
    }
    EXPECT_EQ(run.err, c.stderrToo ? ""
                                   : dialogue_prompts() +
                                         "refused a reply that came before the request was sent; "
                                         "still waiting for the server\n");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].bytes == "N" + id + " alice bob 10 true\n")
        << requests[0].bytes.size() << " bytes sent";
    EXPECT_EQ(requests[0].replyError, "");
    EXPECT_EQ(requests[0].earlyError, "");
    EXPECT_EQ(requests[0].replyReceived, "");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedStreams,
    testing::Values(
        ClosedCase{.name = "stdout"}, ClosedCase{.name = "stdout_and_stderr", .stderrToo = true},
        ClosedCase{.name = "stdout_without_dev_null", .withoutDevNull = true},
        ClosedCase{.name = "stdout_and_stderr_without_dev_null",
                   .stderrToo = true,
                   .withoutDevNull = true},
        ClosedCase{.name = "stdout_without_dev_null_or_lookup",
                   .withoutDevNull = true,
                   .withoutLookup = true},
        ClosedCase{
            .name = "stdout_and_stderr_without_lookup", .stderrToo = true, .withoutLookup = true},
        ClosedCase{.name = "all_three", .stdinToo = true, .stderrToo = true},
        ClosedCase{
            .name = "stdin_and_stdout_without_dev_null", .stdinToo = true, .withoutDevNull = true}),
    CaseName());

} // namespace

namespace {

// Each line the client prints is one write, so that the lines of programs
// that share a terminal or a pipe never mix within a line: the prompts, a
// hint, a failure line, a reply.
struct WriteCase {
    const char *name = "";
    std::string input;
    bool server = false;
};

class OneWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(OneWrite, PerLine)
{
    ASSERT_TRACEABLE();
    ASSERT_NO_REAL_SERVER();
    const WriteCase &c = GetParam();
    std::optional<FakeServer> server;
    if (c.server) {
        server.emplace(ServerSetup{.replyTime = ReplyTime::afterClose, .reply = "ok\n"});
        ASSERT_LISTENING(*server);
    }
    std::string log = testing::TempDir() + "txclient-writes-" + std::to_string(getpid()) + ".log";
    ClientSetup setup;
    setup.input = c.input;
    setup.wrapper = {strace, "-qq", "-o", log, "-e", "trace=write,writev"};

    ClientRun run = run_client(setup);

    std::ifstream calls(log);
    unlink(log.c_str());
    const std::regex to_a_stream("^writev?\\([12],.*");
    long writes = 0;
    for (std::string call; std::getline(calls, call);)
        writes += std::regex_match(call, to_a_stream) ? 1 : 0;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(writes, std::count(run.out.begin(), run.out.end(), '\n') +
                          std::count(run.err.begin(), run.err.end(), '\n'))
        << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, OneWrite,
    testing::Values(WriteCase{.name = "failure_line", .input = fields + "x\nN\ny\nC\n"},
                    WriteCase{.name = "reply", .input = fields + "N\nR\n", .server = true}),
    CaseName());

// A stream to a file at its size limit (ulimit -f 0) fails its writes with
// EFBIG and raises no signal that ends the client: the rating is sent and
// the other stream shows what it shows. Where the answer itself cannot be
// written, standard error says so.
struct FileLimitCase {
    const char *name = "";
    const char *stream = ""; // "1" or "2": the stream sent to the file
    std::string out;
    std::string errAfterPrompts;
};

class FileSizeLimit : public testing::TestWithParam<FileLimitCase> {};

TEST_P(FileSizeLimit, EndsNoRating)
{
    const FileLimitCase &c = GetParam();
    FakeServer server({.replyTime = ReplyTime::afterClose, .reply = "ok\n"});
    ASSERT_LISTENING(server);
    std::string file = testing::TempDir() + "txclient-file-limit-" + std::to_string(getpid());
    ClientSetup setup;
    setup.input = fields + "N\nR\n";
    setup.wrapper = {"/bin/sh", "-c",
                     std::string("ulimit -f 0; exec \"$@\" ") + c.stream + ">'" + file + "'", "sh"};

    ClientRun run = run_client(setup);
    std::vector<Request> requests = server.stop();
    unlink(file.c_str());

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, std::string(c.stream) == "2" ? "" : dialogue_prompts() + c.errAfterPrompts);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, "N7 alice bob 10 true\n");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FileSizeLimit,
    testing::Values(FileLimitCase{.name = "stderr_to_a_file",
                                  .stream = "2",
                                  .out = "Message from server: ok\n"},
                    FileLimitCase{.name = "stdout_to_a_file",
                                  .stream = "1",
                                  .errAfterPrompts = "write /dev/stdout: file too large\n"}),
    CaseName());

} // namespace
