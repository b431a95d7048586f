// The demo server's loop rules, in-process, the time passed in: the bound
// on connections, which answer is delivered, when an answer is held back,
// when accepting waits, and when the loop is next due.
#include "schedule.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

using std::chrono::milliseconds;

const Clock::time_point start{};

Clock::time_point at(int ms)
{
    return start + milliseconds(ms);
}

struct BoundCase {
    const char *name = "";
    rlim_t openFiles = RLIM_INFINITY;
    size_t openNow = 5;
    size_t bound = 0;
};

class Bounds : public testing::TestWithParam<BoundCase> {};

TEST_P(Bounds, LeaveRoomForTheAnswerAndOneMoreAccepted)
{
    EXPECT_EQ(connection_bound(GetParam().openFiles, GetParam().openNow), GetParam().bound);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Bounds,
    testing::Values(
        BoundCase{.name = "unlimited", .bound = 64},
        BoundCase{.name = "plenty", .openFiles = 1024, .bound = 64},
        BoundCase{.name = "just_enough", .openFiles = 72, .bound = 64},
        BoundCase{.name = "one_short", .openFiles = 71, .bound = 63},
        BoundCase{.name = "sixty_four_files", .openFiles = 64, .bound = 56},
        BoundCase{.name = "inherited_descriptors", .openFiles = 64, .openNow = 20, .bound = 41},
        BoundCase{.name = "room_for_one", .openFiles = 8, .bound = 1},
        BoundCase{.name = "none_left", .openFiles = 4, .bound = 1}),
    CaseName());

const Binding first_listener{Binding::listener, 11};

struct HandoverCase {
    const char *name = "";
    bool connecting = false; // the older answer has a connection under way
    int olderDeadline = 2000;
    int newerDeadline = 3000;
    int deadline = 3000; // the newer one's, once handed over
};

class Handovers : public testing::TestWithParam<HandoverCase> {};

// A newer answer that takes over the connection under way takes its time
// too, so that newer ratings cannot keep one connection open for ever; one
// that takes no connection keeps its own.
TEST_P(Handovers, KeepTheConnectionsTime)
{
    const HandoverCase &c = GetParam();
    Reply older = new_reply("fake", 5, first_listener, start, milliseconds(c.olderDeadline));
    if (c.connecting)
        older.fd = Descriptor(dup(STDERR_FILENO));
    Reply newer = new_reply("fake", 6, first_listener, start, milliseconds(c.newerDeadline));
    hand_connection(older, newer);
    EXPECT_EQ(newer.deadline, at(c.deadline));
    EXPECT_EQ(static_cast<bool>(newer.fd), c.connecting);
    EXPECT_FALSE(older.fd);
}

INSTANTIATE_TEST_SUITE_P(Answers, Handovers,
                         testing::Values(HandoverCase{.name = "connection_under_way",
                                                      .connecting = true,
                                                      .deadline = 2000},
                                         HandoverCase{.name = "no_connection"},
                                         HandoverCase{.name = "newer_one_due_first",
                                                      .connecting = true,
                                                      .newerDeadline = 1000,
                                                      .deadline = 1000}),
                         CaseName());
const Binding next_listener{Binding::listener, 12};

struct SuccessionCase {
    const char *name = "";
    uint64_t current = 5; // the order of the answer's request
    size_t sent = 0;      // of its line
    bool connecting = false;
    uint64_t newer = 6;
    Binding newerBinding = first_listener; // the current one's is first_listener
    Succession expected = Succession::replaces;
};

class Successions : public testing::TestWithParam<SuccessionCase> {};

TEST_P(Successions, KeepTheNewestRatingsAnswer)
{
    const SuccessionCase &c = GetParam();
    Reply current = new_reply("fake", c.current, first_listener, start, milliseconds(2000));
    current.sent = c.sent;
    if (c.connecting)
        current.fd = Descriptor(dup(STDERR_FILENO));
    EXPECT_EQ(succession(current, c.newer, c.newerBinding), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Answers, Successions,
                         testing::Values(SuccessionCase{.name = "newer_replaces"},
                                         SuccessionCase{.name = "newer_replaces_one_connecting",
                                                        .connecting = true},
                                         // A request accepted before the answer's own that ends
                                         // later, trickling or at its time limit, is the older.
                                         SuccessionCase{.name = "older_ending_later_is_dropped",
                                                        .newer = 4,
                                                        .expected = Succession::isOlder},
                                         // Older is asked first: the reason logged is that.
                                         SuccessionCase{.name = "older_beside_one_being_sent",
                                                        .sent = 3,
                                                        .connecting = true,
                                                        .newer = 4,
                                                        .expected = Succession::isOlder},
                                         SuccessionCase{.name = "one_being_sent_goes_on",
                                                        .sent = 3,
                                                        .connecting = true,
                                                        .expected = Succession::sendsOnFirst},
                                         // Only one listener holds the port at a time: one
                                         // bound to another is the one that listens now.
                                         SuccessionCase{.name = "another_listeners_replaces",
                                                        .sent = 3,
                                                        .connecting = true,
                                                        .newer = 4,
                                                        .newerBinding = next_listener}),
                         CaseName());

// A request held while the answer is: its order, its bytes so far.
struct Pending {
    uint64_t order = 0;
    std::string line;
    int deadlineMs = 300;
};

struct DueCase {
    const char *name = "";
    int limitMs = 400;
    uint64_t answerOrder = 5;
    int bornMs = 0;  // when the answer was made
    int retryMs = 0; // when it may connect again
    bool connecting = false;
    std::vector<Pending> requests;
    int acceptAgainMs = -1; // accepting waits until then, after a failure
    bool delivered = false; // the last answer's connection is kept
    int nowMs = 10;
    int dueMs = 0;                 // when the answer is due
    std::optional<int> nextMs = 0; // when the loop is
};

class Dues : public testing::TestWithParam<DueCase> {
  protected:
    static Service scene(const DueCase &c)
    {
        Service s;
        s.limit = milliseconds(c.limitMs);
        s.reply = new_reply("unverified", c.answerOrder, first_listener, at(c.bornMs), s.limit);
        s.reply->retry = at(c.retryMs);
        if (c.connecting)
            s.reply->fd = Descriptor(dup(STDERR_FILENO));
        for (const Pending &p : c.requests)
            s.requests.push_back({Descriptor(), p.order, at(c.bornMs), at(p.deadlineMs), p.line});
        if (c.acceptAgainMs >= 0) {
            s.acceptError = EMFILE;
            s.acceptAgain = at(c.acceptAgainMs);
        }
        if (c.delivered)
            s.delivered = Descriptor(dup(STDERR_FILENO));
        return s;
    }
};

TEST_P(Dues, FollowTheRules)
{
    const DueCase &c = GetParam();
    Service s = scene(c);
    EXPECT_EQ(answer_due(s, at(c.nowMs)), at(c.dueMs));
    std::optional<Clock::time_point> next = next_due(s, at(c.nowMs));
    EXPECT_EQ(next.has_value(), c.nextMs.has_value());
    if (next && c.nextMs) {
        EXPECT_EQ(*next, at(*c.nextMs));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answer, Dues,
    testing::Values(
        DueCase{.name = "tried_at_once", .dueMs = 10, .nextMs = 10},
        DueCase{.name = "tried_again_when_refused", .retryMs = 60, .dueMs = 60, .nextMs = 60},
        // The last answer's connection is kept until its client closes it,
        // with no time of its own.
        DueCase{.name = "a_kept_connection_has_no_time",
                .retryMs = 60,
                .delivered = true,
                .dueMs = 60,
                .nextMs = 60},
        // Waiting for the connection costs nothing until its deadline.
        DueCase{.name = "connecting_waits_for_its_deadline",
                .connecting = true,
                .dueMs = 400,
                .nextMs = 400},
        // No later request holds an answer back, whoever sent it: its
        // listener is known.
        DueCase{.name = "not_held_by_a_later_silent_request",
                .requests = {{.order = 6}},
                .dueMs = 10,
                .nextMs = 10},
        DueCase{.name = "not_held_by_a_later_rating_begun",
                .requests = {{.order = 6, .line = "N7 al", .deadlineMs = 50}},
                .dueMs = 10,
                .nextMs = 10},
        DueCase{.name = "accepting_again_first",
                .retryMs = 60,
                .acceptAgainMs = 30,
                .dueMs = 60,
                .nextMs = 30}),
    CaseName());

TEST(Dues, NoneWithNothingToServe)
{
    Service s;
    EXPECT_EQ(next_due(s, start), std::nullopt);
    s.requests.push_back({Descriptor(), 1, start, at(300), ""});
    EXPECT_EQ(next_due(s, start), at(300));
}

// A failed accept is logged once, however often it fails the same way, and
// again after a connection has been accepted.
TEST(Accepting, LogsEachNewFailureOnce)
{
    Service s;
    EXPECT_TRUE(note_accept_failed(s, EMFILE, at(0)));
    EXPECT_TRUE(accept_paused(s, at(99)));
    EXPECT_FALSE(accept_paused(s, at(100)));
    EXPECT_FALSE(note_accept_failed(s, EMFILE, at(100)));
    EXPECT_TRUE(note_accept_failed(s, ENOMEM, at(200)));
    note_accepted(s);
    EXPECT_FALSE(accept_paused(s, at(200)));
    EXPECT_TRUE(note_accept_failed(s, ENOMEM, at(300)));
}

} // namespace
