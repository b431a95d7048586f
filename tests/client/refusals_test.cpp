// The rules by which a rating tells its refusals, in-process, with the time
// passed in: which lines are told, in what words, and when the next is due.
#include "harness.h"
#include "refusals.h"
#include "socket_owner.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

// One thing the wait does, at a time in milliseconds.
struct Step {
    enum What {
        refuse,    // a connection from `uid` refused
        early,     // a connection refused that came before the request was sent
        gone,      // a connection refused whose sender had gone
        held,      // a line held for its sender gone, refused as the answer follows
        wait,      // the wait for the answer starts
        due,       // the wait tells what has fallen due
        answer,    // the answer is taken
        untold,    // a line that cannot be told refused, as the one held before it is taken
        heldTaken, // the line held is taken at the hold's end
    } what;
    int64_t at;
    uid_t uid = 0;
};

// `n` refusals from `uid`, all at `at`.
std::vector<Step> refusals_from(uid_t uid, int n, int64_t at)
{
    return std::vector<Step>(static_cast<size_t>(n), Step{Step::refuse, at, uid});
}

std::vector<Step> operator+(std::vector<Step> steps, const std::vector<Step> &more)
{
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

const std::string one_by_one = "refused a reply from uid 1234; still waiting for the server\n";
const std::string five_one_by_one = one_by_one + one_by_one + one_by_one + one_by_one + one_by_one;
const std::vector<Step> first_five = refusals_from(1234, 5, 0);

struct RefusalCase {
    const char *name = "";
    std::vector<Step> steps;
    std::string told; // on standard error
    int64_t askedAt;  // then the next line is due
    int dueIn;        // this many milliseconds later, or -1 for never
};

class RefusalLines : public testing::TestWithParam<RefusalCase> {};

// Runs the steps with standard error in a file of its own, and gives what
// they told there.
std::string told_by(const std::vector<Step> &steps, Refusals &refusals)
{
    Fd file(memfd_create("told", MFD_CLOEXEC));
    Fd saved(dup(STDERR_FILENO));
    EXPECT_TRUE(file && saved);
    dup2(file.get(), STDERR_FILENO);
    const Owner gone(Owner::gone);
    const Owner unknown(Owner::unknown);
    for (const Step &step : steps) {
        Owner sender(Owner::user, step.uid);
        switch (step.what) {
        case Step::refuse:
            tell_refusal(refusals, &sender, step.at);
            break;
        case Step::early:
            tell_refusal(refusals, nullptr, step.at);
            break;
        case Step::gone:
            tell_refusal(refusals, &gone, step.at);
            break;
        case Step::held:
            tell_refusal_before_the_answer(refusals, &gone, step.at);
            break;
        case Step::wait:
            start_waiting(refusals, step.at);
            break;
        case Step::due:
            tell_what_is_due(refusals, step.at);
            break;
        case Step::answer:
            tell_untold_before_the_answer(refusals, step.at);
            break;
        case Step::untold:
            tell_refusal_before_the_held(refusals, &unknown, step.at);
            break;
        case Step::heldTaken:
            tell_untold_before_the_held(refusals, step.at);
            break;
        }
    }
    dup2(saved.get(), STDERR_FILENO);
    std::string told(static_cast<size_t>(lseek(file.get(), 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(file.get(), told.data(), told.size(), 0), static_cast<ssize_t>(told.size()));
    return told;
}

TEST_P(RefusalLines, AreDueByTheRules)
{
    const RefusalCase &c = GetParam();
    Refusals refusals{};
    EXPECT_EQ(told_by(c.steps, refusals), c.told);
    EXPECT_EQ(next_line_due_in(refusals, c.askedAt), c.dueIn);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalLines,
    testing::Values(
        RefusalCase{.name = "first_five_one_by_one",
                    .steps = first_five + std::vector<Step>{{Step::early, 1}},
                    .told = five_one_by_one,
                    .askedAt = 1,
                    .dueIn = 999},
        RefusalCase{.name = "one_that_came_early",
                    .steps = {{Step::early, 0}},
                    .told = "refused a reply that came before the request was sent; still "
                            "waiting for the server\n",
                    .askedAt = 0,
                    .dueIn = -1},
        // While connections keep coming, a second after the last line.
        RefusalCase{.name = "counted_as_they_come",
                    .steps = first_five + refusals_from(1234, 2, 500) + refusals_from(99, 1, 1000),
                    .told = five_one_by_one +
                            "refused 3 more replies: 2 from uid 1234, 1 from uid 99; still "
                            "waiting for the server\n",
                    .askedAt = 1000,
                    .dueIn = -1},
        RefusalCase{.name = "one_more_reply",
                    .steps = first_five + std::vector<Step>{{Step::early, 500},
                                                            {Step::due, 999},
                                                            {Step::due, 1000}},
                    .told = five_one_by_one +
                            "refused 1 more reply: 1 that came before the request was sent; "
                            "still waiting for the server\n",
                    .askedAt = 1000,
                    .dueIn = -1},
        RefusalCase{.name = "overdue_at_once",
                    .steps = first_five + refusals_from(1234, 1, 500),
                    .told = five_one_by_one,
                    .askedAt = 5000,
                    .dueIn = 0},
        RefusalCase{.name = "past_the_users_named",
                    .steps = first_five + refusals_from(1, 1, 10) + refusals_from(2, 1, 10) +
                             refusals_from(3, 1, 10) + refusals_from(4, 1, 10) +
                             refusals_from(5, 1, 10) + refusals_from(6, 1, 10) +
                             refusals_from(1, 1, 10) +
                             std::vector<Step>{{Step::early, 10}, {Step::answer, 20}},
                    .told = five_one_by_one +
                            "refused 8 more replies: 2 from uid 1, 1 from uid 2, 1 from uid 3, 1 "
                            "from uid 4, 2 from other users, 1 that came before the request was "
                            "sent; then took the reply that followed\n",
                    .askedAt = 20,
                    .dueIn = -1},
        RefusalCase{.name = "nothing_untold_before_the_answer",
                    .steps = first_five + std::vector<Step>{{Step::answer, 10}},
                    .told = five_one_by_one,
                    .askedAt = 10,
                    .dueIn = -1},
        // Standard error here is a file: the line that says the client
        // waits falls due, and is not printed.
        RefusalCase{.name = "waiting_due_after_three_seconds",
                    .steps = {{Step::wait, 100}},
                    .told = "",
                    .askedAt = 2000,
                    .dueIn = 1100},
        RefusalCase{.name = "waiting_told_once",
                    .steps = {{Step::wait, 100}, {Step::due, 3100}},
                    .told = "",
                    .askedAt = 3100,
                    .dueIn = -1},
        RefusalCase{.name = "the_earlier_of_two_lines",
                    .steps = std::vector<Step>{{Step::wait, 0}} + refusals_from(1234, 5, 1800) +
                             refusals_from(1234, 1, 2500),
                    .told = five_one_by_one,
                    .askedAt = 2600,
                    .dueIn = 200},
        // Refusals of connections that came before the request was sent
        // hold the summary back a second after their fifth line too.
        RefusalCase{.name = "early_ones_held_back_a_second",
                    .steps = std::vector<Step>(6, Step{Step::early, 2000}),
                    .told = repeated("refused a reply that came before the request was sent; "
                                     "still waiting for the server\n",
                                     5),
                    .askedAt = 2000,
                    .dueIn = 1000},
        // The line that says the client waits comes at its time, not with a
        // summary due after it.
        RefusalCase{.name = "the_waiting_line_before_a_later_summary",
                    .steps = std::vector<Step>{{Step::wait, 0}} + refusals_from(1234, 6, 2500),
                    .told = five_one_by_one,
                    .askedAt = 2600,
                    .dueIn = 400},
        // A line held for its sender gone, refused as the server's own
        // answer follows it: told before the answer, in a line of its own
        // while the first five are, counted in the answer's line after.
        RefusalCase{.name = "held_line_told_before_the_answer",
                    .steps = {{Step::held, 40}, {Step::answer, 40}},
                    .told = "refused a reply whose sender had gone; then took the reply that "
                            "followed\n",
                    .askedAt = 40,
                    .dueIn = -1},
        RefusalCase{.name = "held_line_past_the_first_five",
                    .steps = first_five + std::vector<Step>{{Step::gone, 20},
                                                            {Step::held, 40},
                                                            {Step::answer, 40}},
                    .told = five_one_by_one +
                            "refused 2 more replies: 2 whose sender had gone; then took the reply "
                            "that followed\n",
                    .askedAt = 40,
                    .dueIn = -1},
        RefusalCase{.name = "gone_ones_while_one_is_held",
                    .steps = std::vector<Step>{{Step::gone, 10}, {Step::refuse, 20, 1234}},
                    .told = "refused a reply whose sender had gone; still waiting for the "
                            "server\n" +
                            one_by_one,
                    .askedAt = 20,
                    .dueIn = -1},
        // A held line taken at the hold's end is no reply that followed the
        // refusals: its sender could not be told, and the words say so.
        RefusalCase{.name = "held_line_taken_after_a_flood",
                    .steps = first_five + std::vector<Step>{{Step::gone, 20},
                                                            {Step::refuse, 30, 99},
                                                            {Step::heldTaken, 50}},
                    .told = five_one_by_one +
                            "refused 2 more replies: 1 from uid 99, 1 whose sender had gone; "
                            "then took the reply held before, whose sender could not be told\n",
                    .askedAt = 50,
                    .dueIn = -1},
        RefusalCase{.name = "held_line_taken_after_refusals_told",
                    .steps = {{Step::refuse, 20, 1234}, {Step::heldTaken, 50}},
                    .told = one_by_one + "took a reply whose sender could not be told\n",
                    .askedAt = 50,
                    .dueIn = -1},
        // With nothing refused, nothing needs telling.
        RefusalCase{.name = "held_line_taken_alone",
                    .steps = {{Step::heldTaken, 50}},
                    .told = "",
                    .askedAt = 50,
                    .dueIn = -1},
        // A line that cannot be told, while one is held, is refused and
        // told too, one by one or in the line that the held one follows.
        RefusalCase{.name = "one_that_cannot_be_told_while_one_is_held",
                    .steps = {{Step::untold, 30}},
                    .told = "refused a reply whose sender could not be told; then took the "
                            "reply held before, whose sender could not be told\n",
                    .askedAt = 30,
                    .dueIn = -1},
        RefusalCase{.name = "one_that_cannot_be_told_past_the_first_five",
                    .steps = first_five + std::vector<Step>{{Step::untold, 30}},
                    .told = five_one_by_one +
                            "refused 1 more reply: 1 whose sender could not be told; then took "
                            "the reply held before, whose sender could not be told\n",
                    .askedAt = 30,
                    .dueIn = -1},
        RefusalCase{.name = "summary_counted_anew",
                    .steps = first_five + refusals_from(1234, 1, 500) +
                             std::vector<Step>{{Step::due, 1000}} + refusals_from(1234, 1, 1500),
                    .told = five_one_by_one +
                            "refused 1 more reply: 1 from uid 1234; still waiting for the "
                            "server\n",
                    .askedAt = 1500,
                    .dueIn = 500}),
    CaseName());

} // namespace
