// The demo transaction server: what it logs and how it rates, whatever the
// request holds.
#include "demo_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

using namespace std::string_literals;

// The rating is a request of its own, so the trusted answer shows that the server keeps what an
// earlier request brought. Log lines are read in the order they were written, so one left unread
// would fail the expectation after it.
TEST_F(Demo, RemembersCreatedTransactions)
{
    send_request("M7 alice bob 10 true\n");
    EXPECT_EQ(server_.next_line(),
              "create: id=7 sender=alice receiver=bob amount=10 genuine=true (1 in memory)");

    EXPECT_EQ(rate("N7 alice bob 10 true\n"), "trusted: transaction 7 was created earlier\n");
    EXPECT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");
    EXPECT_EQ(server_.next_line(), "  replied: trusted: transaction 7 was created earlier");

    EXPECT_EQ(server_.stop(), 0);
    // This line is expected after the stop has returned: the log can still be read then.
    EXPECT_EQ(server_.next_line(), "txserver-demo: stopped");
}

// A rating whose client did not listen when its line was read has nowhere
// its answer may go: another user's program may listen there by then.
TEST_F(Demo, AnswersNoListenerThatOpensLate)
{
    ASSERT_SOCKET_DIAGNOSTICS(server_);
    send_request("N7 alice bob 10 true\n");
    ASSERT_EQ(server_.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");
    EXPECT_EQ(server_.next_line(), "  reply not delivered: nothing listens on 127.0.0.1:9000");
    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    send_request_and_wait("M8 alice bob 10 true\n");
    EXPECT_EQ(server_.next_line().rfind("create: id=8 ", 0), 0u);
    pollfd none{ln.get(), POLLIN, 0};
    EXPECT_EQ(poll(&none, 1, 0), 0);
}

// Without the kernel's socket diagnostics it cannot tell whose a listener
// is, and answers whoever listens, as a plain server does, and says so.
TEST(DemoWithoutSocketDiagnostics, AnswersAListenerThatOpensLate)
{
    if (const char *why = owner_lookup_cannot_be_taken())
        GTEST_SKIP() << why;
    DemoServer server({.limitMs = long_limit_ms, .withoutOwnerLookup = true});
    ASSERT_EQ(server.started(), started_line);
    const std::string &said = server.no_lookup_line();
    EXPECT_EQ(said.rfind(no_lookup_start, 0), 0u) << said;
    const std::string ending = "): answers go to whoever listens on 127.0.0.1:9000";
    EXPECT_TRUE(said.size() > ending.size() &&
                said.compare(said.size() - ending.size(), ending.size(), ending) == 0)
        << said;
    send_request("N7 alice bob 10 true\n");
    ASSERT_EQ(server.next_line(), "rate: id=7 sender=alice receiver=bob amount=10 genuine=true");
    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    EXPECT_EQ(reply_on(ln), "unverified: transaction 7 was not created earlier\n");
}

// A client stopped for any time after its answer was sent still finds the
// server's own socket at the other end: the connection stays open, past
// the time limit, until its client ends it.
TEST_F(Demo, KeepsAnAnswersConnectionPastItsTimeLimit)
{
    Fd kept = kept_answer();
    ASSERT_EQ(server_.next_line().rfind("rate: id=7 ", 0), 0u);
    ASSERT_EQ(server_.next_line().rfind("  replied: ", 0), 0u);
    // Three of its time limits, waited out as events: each create is
    // handled in a turn of its own, and the limit is checked on every turn.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(short_limit_ms));
        send_request_and_wait("M" + std::to_string(i) + " alice bob 10 true\n");
        ASSERT_EQ(server_.next_line().rfind("create: id=" + std::to_string(i), 0), 0u);
    }
    pollfd end{kept.get(), POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(poll(&end, 1, 0), 0) << "the server ended the connection";
}

// The rules themselves are tested in-process; through the server, those
// answers that its reading of the request decides.
struct RatingCase {
    const char *name = "";
    std::string request;
    std::string reply;
};

// Demo is already a GoogleTest fixture, so this adds the parameter interface alone; TestWithParam
// would bring in testing::Test a second time.
class DemoRating : public Demo, public testing::WithParamInterface<RatingCase> {};

TEST_P(DemoRating, AnswersEveryRating)
{
    EXPECT_EQ(rate(GetParam().request), GetParam().reply);
}

// The too_long line has 1 + 70000 + 18 = 70019 bytes before its line feed, and its answer names
// the ID by the first 40. The no_line_feed case holds five good words, yet is invalid because the
// stream ended first; its quoted text keeps the N, while the malformed case quotes what follows
// it.
INSTANTIATE_TEST_SUITE_P(
    Requests, DemoRating,
    testing::Values(
        RatingCase{.name = "unknown_id",
                   .request = "N7 alice bob 10 true\n",
                   .reply = "unverified: transaction 7 was not created earlier\n"},
        RatingCase{.name = "malformed",
                   .request = "N7 a b c 10 true\n",
                   .reply = "invalid: transaction 7: expected 5 words after the operation letter, "
                            "got 6: \"7 a b c 10 true\"\n"},
        // Dropped unread, yet answered: the first byte shows a rating.
        RatingCase{.name = "too_long",
                   .request = "N" + std::string(70000, '7') + " alice bob 10 true\n",
                   .reply = "invalid: transaction " + std::string(40, '7') +
                            "...: request longer than 65536 bytes\n"},
        RatingCase{.name = "no_line_feed",
                   .request = "N7 alice bob 10 true",
                   .reply = "invalid: transaction 7: no line feed before the end of the stream: "
                            "\"N7 alice bob 10 true\"\n"}),
    CaseName());

struct MalformedCase {
    const char *name = "";
    std::string bytes;
    std::string logged;
};

class DemoMalformed : public Demo, public testing::WithParamInterface<MalformedCase> {};

TEST_P(DemoMalformed, IsLoggedAndTheNextRequestServed)
{
    send_request(GetParam().bytes);
    EXPECT_EQ(server_.next_line(), GetParam().logged);
    expect_still_serving();
}

// An M at the start is not enough to be logged as a create: without a line feed the request is
// ignored, even with all its words. The too_much case is 1,048,576 bytes with no line feed at all,
// and its length is what gets logged.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DemoMalformed,
    testing::Values(
        MalformedCase{.name = "too_few_words",
                      .bytes = "M7 alice bob\n",
                      .logged = "create: invalid: expected 5 words after the operation letter, "
                                "got 3: \"7 alice bob\""},
        MalformedCase{.name = "empty_line", .bytes = "\n", .logged = "ignored: empty line"},
        MalformedCase{.name = "no_line_feed",
                      .bytes = "M7 alice bob 10 true",
                      .logged = "ignored: no line feed before the end of the stream: \"M7 alice "
                                "bob 10 true\""},
        MalformedCase{.name = "nothing",
                      .bytes = "",
                      .logged = "ignored: connection closed without a request"},
        MalformedCase{.name = "too_much",
                      .bytes = std::string(1 << 20, 'M'),
                      .logged = "ignored: request longer than 65536 bytes"}),
    CaseName());

// A line of `size` bytes before its line feed: a create of a long ID.
std::string create_line(size_t size)
{
    const std::string rest = " alice bob 10 true";
    // For a size of 65536 this is the M, 65517 sevens and the 18 bytes of rest, with the line feed
    // on top. A size below 19 would wrap around in the unsigned subtraction.
    return "M" + std::string(size - 1 - rest.size(), '7') + rest + "\n";
}

struct LimitCase {
    const char *name = "";
    size_t size = 0;  // bytes before the line feed
    size_t piece = 0; // sent in pieces this long, or at once if 0
    bool lineFeed = true;
    std::string logged; // the start of the log line
};

// The server's time for a request is long here, as sending a line in pieces
// on a busy machine may take longer than its default.
class DemoLineLimit : public Demo, public testing::WithParamInterface<LimitCase> {
  protected:
    DemoLineLimit() : Demo({.limitMs = long_limit_ms}) {}
};

// The same limit holds whichever way the bytes arrive, with a line feed or
// without.
TEST_P(DemoLineLimit, IsExact)
{
    const LimitCase &c = GetParam();
    std::string line = create_line(c.size);
    if (!c.lineFeed)
        line.pop_back();
    Fd conn = connect_to(request_port);
    ASSERT_TRUE(conn);
    int on = 1;
    // Without this, TCP may hold back small pieces and merge them, and the server would not see
    // them arrive one by one.
    setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A piece of 0 would never advance the loop, so it becomes the whole line and a single pass.
    size_t piece = c.piece ? c.piece : line.size();
    for (size_t sent = 0; sent < line.size(); sent += piece) {
        send_all(conn.get(), line.substr(sent, piece));
        if (c.piece)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Closing ends the stream, which the cases without a line feed depend on.
    conn = Fd();

    std::string logged = server_.next_line();
    // The start is enough, since the log line of a create goes on with the rest of a very long ID.
    EXPECT_EQ(logged.substr(0, c.logged.size()), c.logged) << logged.substr(0, 100);
}

const std::string too_long = "ignored: request longer than 65536 bytes";
const std::string no_line_feed = "ignored: no line feed before the end of the stream";

// The limit does not count the line feed, so a size of 65536 passes with 65537 bytes sent. Without
// a line feed, 65536 bytes are ignored for lacking it, but one byte more is reported as too long
// instead.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DemoLineLimit,
    testing::Values(
        LimitCase{.name = "at_limit_whole", .size = 65536, .logged = "create: id=777"},
        LimitCase{
            .name = "at_limit_in_pieces", .size = 65536, .piece = 1000, .logged = "create: id=777"},
        LimitCase{.name = "over_limit_whole", .size = 65537, .logged = too_long},
        LimitCase{.name = "over_limit_in_pieces", .size = 65537, .piece = 1000, .logged = too_long},
        LimitCase{.name = "far_over_limit_whole", .size = 69000, .logged = too_long},
        LimitCase{
            .name = "far_over_limit_in_pieces", .size = 69000, .piece = 1000, .logged = too_long},
        LimitCase{.name = "at_limit_without_line_feed",
                  .size = 65536,
                  .lineFeed = false,
                  .logged = no_line_feed},
        LimitCase{.name = "over_limit_without_line_feed",
                  .size = 65537,
                  .lineFeed = false,
                  .logged = too_long}),
    CaseName());

} // namespace
