// Every allocation that the client makes, failed in turn: the client still
// ends by itself, normally and in time, writes nothing past a block it was
// given, and prints only its answer or the failure line it documents for
// memory. The transactions are declared fake: their flag is the longer one.
#include "fake_server.h"
#include "harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

const std::string no_memory = "read /dev/stdin: cannot allocate memory\n";

struct AllocationCase {
    const char *name = "";
    size_t idSize = 1;
    size_t senderSize = 5;
    std::string operation;
    std::string normal; // what it prints when nothing fails
};

class EveryAllocation : public testing::TestWithParam<AllocationCase> {};

TEST_P(EveryAllocation, FailingIsHandled)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator cannot be replaced by a preloaded one";
#endif
    const AllocationCase &c = GetParam();
    FakeServer server({.replyTime = ReplyTime::afterClose, .reply = "ok\n"});
    ASSERT_LISTENING(server);
    std::string counted =
        testing::TempDir() + "txclient-allocations-" + std::to_string(getpid()) + ".txt";
    ClientSetup setup;
    setup.input = std::string(c.idSize, '7') + "\n" + std::string(c.senderSize, 'a') +
                  "\nbob\n10\nY\n" + c.operation + "\n";
    setup.env = {"LD_PRELOAD=" + built("tests/libfailing-allocator.so"),
                 "TXCLIENT_ALLOCATION_COUNT=" + counted};
    ClientRun normal = run_client(setup);
    ASSERT_EQ(normal.out, c.normal);
    unsigned long allocations = 0;
    std::ifstream(counted) >> allocations;
    unlink(counted.c_str());
    ASSERT_GT(allocations, 0u);

    setup.timeLimit = within(std::chrono::seconds(5));
    for (unsigned long failing = 1; failing <= allocations; ++failing) {
        setup.env = {"LD_PRELOAD=" + built("tests/libfailing-allocator.so"),
                     "TXCLIENT_FAIL_ALLOCATION=" + std::to_string(failing)};

        ClientRun run = run_client(setup);

        SCOPED_TRACE("failing allocation " + std::to_string(failing) + " of " +
                     std::to_string(allocations));
        EXPECT_EQ(run.status, 0) << "standard error:\n" << run.err;
        EXPECT_TRUE(run.out == c.normal || run.out == no_memory) << run.out;
        EXPECT_EQ(dialogue_prompts().compare(0, run.err.size(), run.err), 0) << run.err;
    }
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, EveryAllocation,
    testing::Values(
        AllocationCase{.name = "create", .operation = "C"},
        AllocationCase{.name = "rate", .operation = "R", .normal = "Message from server: ok\n"},
        // The answers fill the record's first 64 bytes but for four:
        // " false" does not fit, and where doubling fails its room is made
        // in a block of just that size; the line feed, appended after it,
        // needs room once more.
        AllocationCase{.name = "create_with_the_flag_in_a_block_of_its_own",
                       .senderSize = 50,
                       .operation = "C"},
        AllocationCase{.name = "create_with_a_long_id", .idSize = 3 << 20, .operation = "C"},
        AllocationCase{.name = "rate_with_a_long_id",
                       .idSize = 3 << 20,
                       .operation = "R",
                       .normal = "Message from server: ok\n"}),
    CaseName());

} // namespace
