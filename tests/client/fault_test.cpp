// Every system call that the client makes after start-up, failed in turn at
// each of its occurrences: the client still ends by itself, normally, and
// prints only its answer or the failure lines it documents.
#include "fake_server.h"
#include "harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <system_error>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

// A plausible error for each call; a call not listed fails with EIO.
const std::map<std::string, int> plausible_errors = {
    {"socket", EMFILE},     {"connect", ECONNREFUSED},
    {"setsockopt", ENOMEM}, {"bind", EADDRINUSE},
    {"listen", EADDRINUSE}, {"accept4", EMFILE},
    {"read", EIO},          {"writev", EPIPE},
    {"sendto", ENOBUFS},    {"recvfrom", ENOBUFS},
    {"close", EIO},         {"poll", ENOMEM},
    {"fcntl", EBADF},       {"openat", ENFILE},
    {"pipe2", EMFILE},      {"rt_sigaction", EINVAL},
    {"shutdown", ENOTCONN}, {"getrlimit", EINVAL}};

// The error text as the client prints it: the system's, first letter lowered.
std::string error_text(int error)
{
    std::string text = std::generic_category().message(error);
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// The failure line that a call, known by how strace shows it, must give when
// it fails; calls not listed may fail in silence or with any documented line.
struct Reported {
    std::regex call;
    std::string line; // a pattern, where "%e" stands for the error text
};

const std::vector<Reported> reported = {
    {std::regex("^socket\\(AF_INET, "),
     "(dial tcp 127\\.0\\.0\\.1:8000|listen tcp 127\\.0\\.0\\.1:9000): socket: %e\n"},
    {std::regex("^connect\\("), "dial tcp 127\\.0\\.0\\.1:8000: connect: %e\n"},
    {std::regex("^setsockopt\\("), "listen tcp 127\\.0\\.0\\.1:9000: setsockopt: %e\n"},
    {std::regex("^bind\\("), "listen tcp 127\\.0\\.0\\.1:9000: bind: %e\n"},
    {std::regex("^listen\\("), "listen tcp 127\\.0\\.0\\.1:9000: listen: %e\n"},
    {std::regex("^accept4\\("), "accept tcp 127\\.0\\.0\\.1:9000: accept: %e\n"},
    {std::regex("^writev\\([0-9]+, \\[\\{iov_base=\"[MN]7 alice"),
     "write tcp 127\\.0\\.0\\.1:8000: write: %e\n"},
    {std::regex("^shutdown\\("), "write tcp 127\\.0\\.0\\.1:8000: shutdown: %e\n"},
};

// Any one documented failure line.
const std::regex any_failure_line(
    "((dial tcp 127\\.0\\.0\\.1:8000|listen tcp 127\\.0\\.0\\.1:9000|accept tcp "
    "127\\.0\\.0\\.1:9000|write tcp 127\\.0\\.0\\.1:8000): [a-z]+: [^\n]+|read /dev/stdin: "
    "[^\n]+|EOF)\n");

// One system call of the client's as strace showed it, and which occurrence
// of its name it is, counted from the start of the process.
struct Call {
    std::string name;
    int occurrence = 0;
    std::string shown;
};

// The calls after start-up in an strace log: from the client's first own
// call, which ignores SIGPIPE, to its end. brk is left to the allocator's
// tests: the kernel's brk never fails with an error, it gives the old break,
// and an injected error would read as a break at the top of memory.
std::vector<Call> calls_after_start_up(const std::string &log)
{
    std::ifstream in(log);
    std::map<std::string, int> seen;
    std::vector<Call> calls;
    bool started = false;
    for (std::string line; std::getline(in, line);) {
        size_t paren = line.find('(');
        if (paren == std::string::npos || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0)
            continue;
        std::string name = line.substr(0, paren);
        int occurrence = ++seen[name];
        started = started || line.rfind("rt_sigaction(SIGPIPE", 0) == 0;
        if (started && name != "exit_group" && name != "brk")
            calls.push_back({name, occurrence, line});
    }
    return calls;
}

struct FaultCase {
    const char *name = "";
    std::string input;
    std::string normal; // what it prints when nothing fails
};

class EverySystemCall : public testing::TestWithParam<FaultCase> {};

TEST_P(EverySystemCall, FailingIsHandled)
{
    ASSERT_TRACEABLE();
    const FaultCase &c = GetParam();
    // The server answers as soon as the line has come: a close that fails
    // leaves the request connection open until the client ends.
    FakeServer server({.replyTime = ReplyTime::afterLine, .reply = "ok\n"});
    ASSERT_LISTENING(server);
    std::string log = testing::TempDir() + "txclient-faults-" + std::to_string(getpid()) + ".log";
    ClientSetup setup;
    setup.input = c.input;
    setup.wrapper = {strace, "-qq", "-o", log};
    ClientRun traced = run_client(setup);
    ASSERT_EQ(traced.out, c.normal);
    std::vector<Call> calls = calls_after_start_up(log);
    unlink(log.c_str());
    ASSERT_FALSE(calls.empty());

    std::cout << "txclient's system calls after start-up, each failed in turn:\n";
    for (const Call &call : calls) {
        auto known = plausible_errors.find(call.name);
        int error = known == plausible_errors.end() ? EIO : known->second;
        std::cout << "  " << call.shown.substr(0, 70) << "\n";
        setup.wrapper = {strace,
                         "-qq",
                         "-o",
                         "/dev/null",
                         "-e",
                         "inject=" + call.name + ":error=" + std::to_string(error) +
                             ":when=" + std::to_string(call.occurrence)};
        setup.timeLimit = within(std::chrono::seconds(10));

        ClientRun run = run_client(setup);

        SCOPED_TRACE("failing " + call.shown + " with " + error_text(error));
        EXPECT_EQ(run.status, 0) << "standard error:\n" << run.err;
        std::string expected;
        for (const Reported &r : reported) {
            if (std::regex_search(call.shown, r.call)) {
                expected = r.line;
                expected.replace(expected.find("%e"), 2, error_text(error));
            }
        }
        if (!expected.empty()) {
            EXPECT_TRUE(std::regex_match(run.out, std::regex(expected))) << run.out;
            continue;
        }
        bool cutShort = !c.normal.empty() && run.out.size() <= c.normal.size() &&
                        run.out.rfind("Message from server: ", 0) == 0 &&
                        c.normal.compare(0, run.out.size(), run.out) == 0;
        EXPECT_TRUE(run.out.empty() || run.out == c.normal || cutShort ||
                    std::regex_match(run.out, any_failure_line))
            << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, EverySystemCall,
                         testing::Values(FaultCase{"create", create_input, ""},
                                         FaultCase{"rate", rate_input,
                                                   "Message from server: ok\n"}),
                         CaseName());

} // namespace
