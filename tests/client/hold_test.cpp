// The hold rule of a rating's wait, in-process: a table of sequences of
// events with the actions they bring, and a seeded explorer of random
// sequences that checks every promise after every step.
#include "harness.h"
#include "hold_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

// A list of these runs in order of time. An event that gives no time comes at 0, when the wait
// begins.
struct Timed {
    Event event;
    int64_t at = 0; // ms after the wait began
};

// The actions expected can differ in number from the events: deliver puts in a hold_over of its
// own when a held line's time has come before the next event, finish may add one at the end, and
// events after the run has ended bring no action.
struct HoldCase {
    const char *name = "";
    std::vector<Timed> events;
    std::vector<Action> actions;
};

class HoldRule : public testing::TestWithParam<HoldCase> {};

TEST_P(HoldRule, GivesItsActions)
{
    const HoldCase &c = GetParam();
    HoldModel m;
    for (const Timed &t : c.events)
        deliver(m, t.event, t.at);
    // Ends a hold that the events left open, which is where the last take_held of a row such as
    // gone_then_another_users comes from.
    finish(m);
    // Once a promise is broken, deliver ignores the events that follow, so a list of actions that
    // also differs may only be cut short by it.
    EXPECT_EQ(m.broken, "");
    EXPECT_EQ(m.actions, c.actions);
}

constexpr Event trusted = Event::trusted;
constexpr Event other = Event::other_user;
constexpr Event gone = Event::sender_gone;
constexpr Event untold = Event::cannot_tell;
constexpr Event reset = Event::request_reset;
constexpr Event accept_failed = Event::accept_failed;

// In gone_then_the_servers_after_its_hold, the trusted event comes at hold_ms, just when the hold
// ends. deliver sends hold_over first, which prints the held line and ends the run, so the trusted
// event brings no action. One millisecond earlier, as in the row above it, the server's line still
// wins.
INSTANTIATE_TEST_SUITE_P(
    Sequences, HoldRule,
    testing::Values(
        HoldCase{.name = "the_servers_at_once", .events = {{trusted}}, .actions = {Action::take}},
        HoldCase{.name = "another_users_then_the_servers",
                 .events = {{other}, {trusted, 5}},
                 .actions = {Action::refuse, Action::take}},
        HoldCase{
            .name = "one_that_cannot_be_told", .events = {{untold}}, .actions = {Action::take}},
        HoldCase{.name = "gone_then_the_servers",
                 .events = {{gone}, {trusted, 10}},
                 .actions = {Action::hold, Action::refuse_held_take}},
        HoldCase{.name = "gone_then_another_users",
                 .events = {{gone}, {other, 10}},
                 .actions = {Action::hold, Action::refuse, Action::take_held}},
        HoldCase{.name = "gone_then_gone",
                 .events = {{gone}, {gone, 10}},
                 .actions = {Action::hold, Action::refuse, Action::take_held}},
        HoldCase{.name = "gone_then_one_that_cannot_be_told",
                 .events = {{gone}, {untold, 10}},
                 .actions = {Action::hold, Action::refuse_take_held}},
        HoldCase{.name = "gone_then_the_hold_s_end",
                 .events = {{gone}, {Event::hold_over, 20}, {Event::hold_over, hold_ms}},
                 .actions = {Action::hold, Action::wait, Action::take_held}},
        // The hold is counted from when the line came, not from the start.
        HoldCase{.name = "gone_late_then_the_servers_within_its_hold",
                 .events = {{gone, 1000}, {trusted, 1000 + hold_ms - 1}},
                 .actions = {Action::hold, Action::refuse_held_take}},
        HoldCase{.name = "gone_then_the_servers_after_its_hold",
                 .events = {{gone}, {trusted, hold_ms}},
                 .actions = {Action::hold, Action::take_held}},
        HoldCase{.name = "a_reset_request", .events = {{reset}}, .actions = {Action::fail}},
        // The server may have answered before it reset.
        HoldCase{.name = "gone_then_a_reset_request",
                 .events = {{gone}, {reset, 5}, {trusted, 10}},
                 .actions = {Action::hold, Action::wait, Action::refuse_held_take}},
        HoldCase{.name = "accept_failed", .events = {{accept_failed}}, .actions = {Action::fail}},
        HoldCase{.name = "gone_then_accept_failed",
                 .events = {{gone}, {accept_failed, 5}},
                 .actions = {Action::hold, Action::take_held}}),
    CaseName());

// A random sequence of events, at times that step by up to twice the hold,
// as `random` gives them.
std::vector<Timed> random_events(std::mt19937_64 &random)
{
    // From 1 to 12 events, so a run is never empty.
    std::vector<Timed> events(random() % 12 + 1);
    int64_t at = 0;
    for (Timed &t : events) {
        // A step is from 0 to 2 * hold_ms, both included: events can share a time, fall within a
        // hold or come after its end, and times never go back.
        at += static_cast<int64_t>(random() % (2 * hold_ms + 1));
        // The 7 is the number of events that event_name knows; it has to grow with them, or a new
        // one is never drawn.
        t = {static_cast<Event>(random() % 7), at};
    }
    return events;
}

// Each event brings its own leading space, as in " sender_gone@0 trusted@10", so the text can
// follow a colon directly.
std::string shown(const std::vector<Timed> &events)
{
    std::ostringstream text;
    for (const Timed &t : events)
        text << " " << event_name(t.event) << "@" << t.at;
    return text.str();
}

TEST(HoldExplorer, KeepsEveryPromiseInRandomOrders)
{
    uint64_t seed = explorer_seed();
    // One generator serves all the runs, so replaying a failed run means starting again from the
    // seed and drawing every run before it.
    std::mt19937_64 random(seed);
    for (int run = 0; run < 20000; ++run) {
        std::vector<Timed> events = random_events(random);
        HoldModel m;
        for (const Timed &t : events)
            deliver(m, t.event, t.at);
        finish(m);
        ASSERT_EQ(m.broken, "") << "seed " << seed << " (TXCLIENT_TEST_SEED=" << seed
                                << " replays it), run " << run << ":" << shown(events);
    }
}

} // namespace
