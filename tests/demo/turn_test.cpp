// The plan of one turn of the demo server's loop, as a table: from what it
// serves, what its wait found ready and the time, the steps in their order.
#include "turn.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

const Clock::time_point start{};

struct Request {
    uint64_t order = 0;
    int deadline = 1000; // ms from the start
    bool ready = false;
};

struct TurnCase {
    const char *name = "";
    std::vector<Request> requests;
    size_t bound = 64;
    bool listener = false;
    bool delivered = false;
    bool answer = false;
    int now = 0;
    std::string plan;
};

// A plan as words: read 3, expire 3, end_delivered, accept 2, answer, log.
std::string shown(const std::vector<Step> &plan)
{
    std::string words;
    for (const Step &step : plan) {
        words += words.empty() ? "" : ", ";
        switch (step.kind) {
        case Step::read:
            words += "read " + std::to_string(step.order);
            break;
        case Step::expire:
            words += "expire " + std::to_string(step.order);
            break;
        case Step::end_delivered:
            words += "end_delivered";
            break;
        case Step::accept:
            words += "accept " + std::to_string(step.count);
            break;
        case Step::answer:
            words += "answer";
            break;
        case Step::write_log:
            words += "log";
            break;
        }
    }
    return words;
}

class Turns : public testing::TestWithParam<TurnCase> {};

TEST_P(Turns, FollowThePlan)
{
    const TurnCase &c = GetParam();
    Service s;
    s.bound = c.bound;
    Woken woken;
    for (const Request &r : c.requests) {
        RequestConnection held;
        held.order = r.order;
        held.deadline = start + milliseconds(r.deadline);
        s.requests.push_back(std::move(held));
        if (r.ready)
            woken.requests.push_back(r.order);
    }
    woken.listener = c.listener;
    woken.delivered = c.delivered;
    if (c.answer)
        s.reply = new_reply("fake", 9, Binding{}, start, milliseconds(2000));
    std::vector<Step> plan;
    plan_turn(s, woken, start + milliseconds(c.now), plan);
    EXPECT_EQ(shown(plan), c.plan);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, Turns,
    testing::Values(TurnCase{.name = "nothing_ready", .plan = "log"},
                    // Each deadline is served whether its request had data or not.
                    TurnCase{.name = "deadlines_while_data_flows",
                             .requests = {{1, 500, true}, {2, 1500, true}, {3, 500}},
                             .now = 600,
                             .plan = "read 1, expire 1, read 2, expire 3, log"},
                    TurnCase{.name = "deadline_at_its_time",
                             .requests = {{1, 600}},
                             .now = 600,
                             .plan = "expire 1, log"},
                    // New connections get the room the turn began with, and one where
                    // there was none.
                    TurnCase{.name = "accepts_the_room_left",
                             .requests = {{1}, {2}},
                             .bound = 5,
                             .listener = true,
                             .plan = "accept 3, log"},
                    TurnCase{.name = "accepts_one_when_full",
                             .requests = {{1}, {2}},
                             .bound = 2,
                             .listener = true,
                             .plan = "accept 1, log"},
                    TurnCase{.name = "accepts_the_bound_when_empty",
                             .listener = true,
                             .plan = "accept 64, log"},
                    // Requests first, then the kept connection, new connections, the
                    // answer and the log.
                    TurnCase{.name = "order_of_the_steps",
                             .requests = {{4, 1000, true}},
                             .listener = true,
                             .delivered = true,
                             .answer = true,
                             .plan = "read 4, end_delivered, accept 63, answer, log"}),
    CaseName());

} // namespace
