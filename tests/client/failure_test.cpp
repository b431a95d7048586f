// Failures: each prints its one line on standard output, and the program
// still ends normally.
#include "fake_server.h"
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

struct FailureCase {
    const char *name = "";
    std::string input;
    std::string output;              // the failure line
    std::string prompts;             // standard error
    std::optional<std::string> line; // what the server receives, if the client connects
    bool server = true;              // a fake server listens on port 8000
    bool holdReplyPort = false;      // another program holds port 9000
    rlim_t openFiles = RLIM_INFINITY;
};

class Failure : public testing::TestWithParam<FailureCase> {};

TEST_P(Failure, PrintsItsLine)
{
    const FailureCase &c = GetParam();
    if (c.openFiles != RLIM_INFINITY)
        ASSERT_NOT_EMULATED("the emulator's own descriptors count against the open-files limit");
    std::optional<FakeServer> server;
    if (c.server) {
        server.emplace();
        ASSERT_LISTENING(*server);
    } else {
        ASSERT_NO_REAL_SERVER();
    }
    Fd holder;
    if (c.holdReplyPort) {
        holder = listen_on(reply_port);
        if (!holder)
            GTEST_SKIP() << "port 9000 is taken on this machine's loopback";
    }
    ClientSetup setup;
    setup.input = c.input;
    setup.child.openFiles = c.openFiles;

    ClientRun run = run_client(setup);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.output);
    EXPECT_EQ(run.err, c.prompts);
    if (server) {
        std::vector<Request> requests = server->stop();
        ASSERT_EQ(requests.size(), c.line ? 1u : 0u);
        if (c.line) {
            EXPECT_EQ(requests[0].bytes, *c.line);
            EXPECT_TRUE(requests[0].closedByClient);
        }
    }
}

const std::string refused = "dial tcp 127.0.0.1:8000: connect: connection refused\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, Failure,
    testing::Values(
        FailureCase{.name = "no_server_create",
                    .input = fields + "N\nC\n",
                    .output = refused,
                    .prompts = dialogue_prompts(),
                    .server = false},
        // Port 9000 is held, so a listener opened after all would print too.
        FailureCase{.name = "no_server_rate_opens_no_listener",
                    .input = fields + "N\nR\n",
                    .output = refused,
                    .prompts = dialogue_prompts(),
                    .server = false,
                    .holdReplyPort = true},
        // Five open files leave room for the owner check and one socket: a
        // listener opened before dialing would take it.
        FailureCase{.name = "no_server_rate_dials_first",
                    .input = fields + "N\nR\n",
                    .output = refused,
                    .prompts = dialogue_prompts(),
                    .server = false,
                    .openFiles = 5},
        // A rating that cannot take its answer connects but sends nothing.
        FailureCase{.name = "reply_port_taken",
                    .input = fields + "N\nR\n",
                    .output = "listen tcp 127.0.0.1:9000: bind: address already in use\n",
                    .prompts = dialogue_prompts(),
                    .line = "",
                    .holdReplyPort = true},
        FailureCase{.name = "no_socket_for_listener",
                    .input = fields + "N\nR\n",
                    .output = "listen tcp 127.0.0.1:9000: socket: too many open files\n",
                    .prompts = dialogue_prompts(),
                    .line = "",
                    .openFiles = 5},
        // The wait may need three descriptors more at once (a line held, one
        // just accepted, a file read to judge its sender): a rating without
        // them is not sent, as one that cannot listen.
        FailureCase{.name = "no_room_to_take_the_answer",
                    .input = fields + "N\nR\n",
                    .output = "listen tcp 127.0.0.1:9000: fcntl: too many open files\n",
                    .prompts = dialogue_prompts(),
                    .line = "",
                    .openFiles = 6},
        FailureCase{.name = "room_for_two_more_only",
                    .input = fields + "N\nR\n",
                    .output = "listen tcp 127.0.0.1:9000: fcntl: too many open files\n",
                    .prompts = dialogue_prompts(),
                    .line = "",
                    .openFiles = 8},
        // The owner check is opened first: with no room for it, a rating has
        // none for its request either, so the check is never turned off
        // unseen.
        FailureCase{.name = "no_room_for_the_owner_check",
                    .input = fields + "N\nR\n",
                    .output = "dial tcp 127.0.0.1:8000: socket: too many open files\n",
                    .prompts = dialogue_prompts(),
                    .openFiles = 4},
        FailureCase{.name = "end_of_input_at_fake_question",
                    .input = fields,
                    .output = "EOF\n",
                    .prompts = line_prompts + fake_question},
        FailureCase{.name = "end_of_input_after_wrong_letter",
                    .input = fields + "x\n",
                    .output = "EOF\n",
                    .prompts = line_prompts + fake_question + fake_hint + fake_question},
        FailureCase{.name = "end_of_input_at_operation_question",
                    .input = fields + "N\n",
                    .output = "EOF\n",
                    .prompts = line_prompts + fake_question + operation_question},
        FailureCase{.name = "no_input_at_all",
                    .input = "",
                    .output = "EOF\n",
                    .prompts = line_prompts + fake_question}),
    CaseName());

TEST(ReadFailure, IsReportedAtTheLetterQuestion)
{
    Fd directory(open("/", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    ClientSetup setup;
    setup.stdinFd = directory.get();

    ClientRun run = run_client(setup);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "read /dev/stdin: is a directory\n");
    EXPECT_EQ(run.err, line_prompts + fake_question);
}

// Under an address-space limit: an answer too large for it gives the
// failure line and sends nothing; one that fits only where the record does
// not double its room is sent whole.
struct MemoryCase {
    const char *name = "";
    size_t idSize = 0;
    rlim_t addressSpace = 0;
    bool fits = false;
};

class MemoryLimit : public testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryLimit, EndsAsDocumented)
{
    ASSERT_ADDRESS_SPACE_ITS_OWN();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    const MemoryCase &c = GetParam();
    FakeServer server;
    ASSERT_LISTENING(server);
    ClientSetup setup;
    const std::string id(c.idSize, '7');
    setup.input = id + "\nalice\nbob\n10\nN\nC\n";
    setup.child.addressSpace = c.addressSpace;

    ClientRun run = run_client(setup);
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(run.status, 0);
    if (c.fits) {
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, dialogue_prompts());
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].bytes == "M" + id + " alice bob 10 true\n")
            << requests[0].bytes.size() << " bytes sent";
    } else {
        EXPECT_EQ(run.out, "read /dev/stdin: cannot allocate memory\n");
        EXPECT_EQ(run.err, "Create your transaction: \nID of transaction:\n");
        EXPECT_EQ(requests.size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MemoryLimit,
    testing::Values(MemoryCase{.name = "too_large", .idSize = 32 << 20, .addressSpace = 16 << 20},
                    // Doubled, the record would need 66 MiB.
                    MemoryCase{.name = "fitting_only_without_doubling",
                               .idSize = 33 << 20,
                               .addressSpace = 56 << 20,
                               .fits = true}),
    CaseName());

// However little address space the client has, it cannot start at all or
// behaves as documented: it never dies of a signal of its own. Long IDs grow
// the record where the runtime's own reservations leave little room, so the
// steps are small enough to land between them.
struct AddressSpaceCase {
    const char *name = "";
    size_t idSize = 0;
};

class AddressSpace : public testing::TestWithParam<AddressSpaceCase> {};

TEST_P(AddressSpace, NeverEndsTheClientByASignal)
{
    ASSERT_ADDRESS_SPACE_ITS_OWN();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    FakeServer server({.replyTime = ReplyTime::afterClose, .reply = "ok\n"});
    ASSERT_LISTENING(server);
    ClientSetup setup;
    setup.input = std::string(GetParam().idSize, '7') + "\nalice\nbob\n10\nN\nR\n";

    // Below the room that exec needs for the program and its loader, the
    // kernel kills the process, with SIGSEGV and nothing printed, before any
    // of its code runs: allowed only until the loader has once run. Below
    // the room for the libraries, the loader says so and exits with 127.
    // The sweep goes on to 2 MiB past the first limit at which the client
    // itself ran, which depends on the architecture and the build: there
    // its own allocations meet the limit.
    bool loaderRan = false;
    std::optional<rlim_t> clientRanAt;
    for (rlim_t kib = 1024; !clientRanAt || kib <= *clientRanAt + 2048; kib += 16) {
        ASSERT_LE(kib, 64u << 10) << "the client never ran";
        setup.child.addressSpace = kib << 10;
        ClientRun run = run_client(setup);
        bool execFailed = WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV &&
                          run.out.empty() && run.err.empty();
        if (!loaderRan && execFailed)
            continue;
        loaderRan = true;
        ASSERT_FALSE(WIFSIGNALED(run.status))
            << "at " << kib << " KiB, killed by signal " << WTERMSIG(run.status) << ": " << run.err;
        if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 127 && !clientRanAt) {
            EXPECT_TRUE(run.err.find("while loading shared libraries") != std::string::npos ||
                        run.err.find("cannot allocate") != std::string::npos)
                << "at " << kib << " KiB: " << run.err;
            continue;
        }
        clientRanAt = clientRanAt.value_or(kib);
        EXPECT_EQ(run.status, 0) << "at " << kib << " KiB";
        EXPECT_TRUE(run.out == "Message from server: ok\n" ||
                    run.out == "read /dev/stdin: cannot allocate memory\n")
            << "at " << kib << " KiB: " << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, AddressSpace,
                         testing::Values(AddressSpaceCase{"short_id", 1},
                                         AddressSpaceCase{"id_of_60000_bytes", 60000},
                                         AddressSpaceCase{"id_of_1_mb", 1000000}),
                         CaseName());

// The client's buffers are not on its stack, which the system may keep
// small: under a stack limit of 64 KiB it creates and rates as under none.
struct StackCase {
    const char *name = "";
    const char *operation = "";
    std::string out;
};

class StackLimit : public testing::TestWithParam<StackCase> {};

TEST_P(StackLimit, HoldsNoBuffer)
{
    ASSERT_NOT_EMULATED("the emulator's own stack counts against the limit");
    FakeServer server({.replyTime = ReplyTime::afterClose, .reply = "ok\n"});
    ASSERT_LISTENING(server);
    ClientSetup setup;
    setup.input = std::string("7\nalice\nbob\n10\nN\n") + GetParam().operation + "\n";
    setup.child.stack = 64 << 10;

    ClientRun run = run_client(setup);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(server.stop().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Limits, StackLimit,
                         testing::Values(StackCase{"create", "C", ""},
                                         StackCase{"rate", "R", "Message from server: ok\n"}),
                         CaseName());

// The server closes without reading. While a long line is still being
// written, the write fails and is reported, the process does not die of
// SIGPIPE, and a rating does not wait for an answer that cannot come; a
// short line is taken by the system before the server closes: a create's
// is delivered, and a rating, whose client holds its connection, sees the
// server reset it, and does not wait either. (A server that ends its side
// of the stream before it resets cannot be told from one that read the
// request: the client, having ended its own side, closes cleanly first.)
struct GoneCase {
    const char *name = "";
    bool longLine = false; // longer than the socket buffers hold, else one byte of ID
    const char *operation = "";
    bool unread = false; // closed once the request has begun, with no end of the stream first
};

class ServerGone : public testing::TestWithParam<GoneCase> {};

TEST_P(ServerGone, WhileTheLineIsWritten)
{
    const GoneCase &c = GetParam();
    ServerSetup closing;
    closing.closeAtOnce = !c.unread;
    closing.closeUnread = c.unread;
    FakeServer server(closing);
    ASSERT_LISTENING(server);

    size_t idSize = c.longLine ? more_than_the_socket_buffers_hold() : 1;
    ClientRun run =
        run_client(std::string(idSize, 'x') + "\nalice\nbob\n10\nN\n" + c.operation + "\n");

    EXPECT_EQ(run.status, 0);
    if (c.longLine) {
        EXPECT_TRUE(run.out == "write tcp 127.0.0.1:8000: write: broken pipe\n" ||
                    run.out == "write tcp 127.0.0.1:8000: write: connection reset by peer\n")
            << run.out;
    } else if (std::string_view(c.operation) == "R") {
        // Reset before the client ended its side, or after.
        EXPECT_TRUE(run.out == "write tcp 127.0.0.1:8000: write: broken pipe\n" ||
                    run.out == "write tcp 127.0.0.1:8000: write: connection reset by peer\n")
            << run.out;
    } else {
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(server.stop().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lines, ServerGone,
                         testing::Values(GoneCase{"long_create", true, "C"},
                                         GoneCase{"long_rating", true, "R"},
                                         GoneCase{"short_create_delivered", false, "C"},
                                         GoneCase{"short_rating_reported", false, "R", true}),
                         CaseName());

} // namespace
