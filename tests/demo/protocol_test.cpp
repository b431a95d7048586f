// The demo server's protocol rules, in-process: what each request line is
// logged as and answered with, and what is kept.
#include "protocol.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

using namespace std::string_literals;

// A row is written with designated initialisers, which must follow the order of the fields here,
// so moving a field breaks the rows below. A field that a row leaves out keeps its default: an
// empty problem stands for a line read whole, an empty created list for a server that remembers
// nothing yet, and an unset answer for a request that must get no reply.
struct RequestCase {
    const char *name = "";
    std::string line;                  // before its line feed
    std::string problem;               // why its reading ended early, if it did
    std::vector<std::string> created;  // lines handled before it
    std::string logged;                // "" where only the answer is checked
    std::optional<std::string> answer; // the answer, if it is a rating
};

// The ratings and the creates below are two sets of rows for the one test body, so a rule added
// for either kind of request needs only a row.
class Protocol : public testing::TestWithParam<RequestCase> {};

// Handles the earlier lines and then the row's own line against one Memory, which is all that
// carries over from one request to the next. The Memory is local, so rows cannot see each other's
// transactions and may all use ID 7.
TEST_P(Protocol, LogsAndAnswersAsItsRulesSay)
{
    const RequestCase &c = GetParam();
    Memory memory;
    // The earlier lines take the same path as the line under test, rather than being put into the
    // Memory by hand. Their outcomes are not checked: one that was not kept shows only in the
    // result of the last line.
    for (const std::string &line : c.created)
        handle_request(line, "", memory);

    // A problem overrides what the line holds, but the first byte still decides who hears of it:
    // "N7 alice" is logged as an invalid rating and answered, while "M7 alice" is logged as
    // ignored and gets no answer.
    Outcome outcome = handle_request(c.line, c.problem, memory);

    // An empty expectation means "not checked", so a row cannot use it to demand an empty log
    // line.
    if (!c.logged.empty()) {
        EXPECT_EQ(outcome.logged, c.logged);
    }
    // Compared for every row, unlike the log line: two unset optionals are equal, so a row without
    // an answer fails if the request is answered after all.
    EXPECT_EQ(outcome.answer, c.answer);
}

// Starts with a space because it is joined straight onto the transaction's number. Being a
// std::string, it also lets the rows join it to a plain literal with +.
const std::string not_positive = " has an amount that is not a positive number";

// The rules apply in this order: the flag, the amount, the parties, then the memory. "N7 alice
// alice x false" breaks the first three and is answered as fake, by the first. An amount needs
// digits on both sides of its point, if it has one, and a value above zero: 0.5 passes, while
// "5.", ".5" and 0.00 do not. Words are split at single spaces, so "N alice bob 10 true" still has
// five, the first an empty ID. The operation letter is not part of the text quoted: N and 60000
// sevens are reported as 60000 bytes.
INSTANTIATE_TEST_SUITE_P(
    Ratings, Protocol,
    testing::Values(
        RequestCase{.name = "created_earlier",
                    .line = "N7 alice bob 10 true",
                    .created = {"M7 alice bob 10 true"},
                    .logged = "rate: id=7 sender=alice receiver=bob amount=10 genuine=true",
                    .answer = "trusted: transaction 7 was created earlier"},
        RequestCase{.name = "unknown_id",
                    .line = "N7 alice bob 10 true",
                    .created = {"M8 alice bob 10 true"},
                    .answer = "unverified: transaction 7 was not created earlier"},
        RequestCase{.name = "declared_fake",
                    .line = "N7 alice alice x false",
                    .answer = "fake: transaction 7 is declared fake"},
        RequestCase{.name = "negative_amount",
                    .line = "N7 alice bob -5 true",
                    .answer = "suspicious: transaction 7" + not_positive},
        RequestCase{.name = "zero_amount",
                    .line = "N7 alice bob 0.00 true",
                    .answer = "suspicious: transaction 7" + not_positive},
        RequestCase{.name = "amount_zero",
                    .line = "N7 alice bob 0 true",
                    .answer = "suspicious: transaction 7" + not_positive},
        RequestCase{.name = "amount_not_a_number",
                    .line = "N7 alice bob 1.5x true",
                    .answer = "suspicious: transaction 7" + not_positive},
        RequestCase{.name = "amount_ending_in_a_point",
                    .line = "N7 alice bob 5. true",
                    .answer = "suspicious: transaction 7" + not_positive},
        RequestCase{.name = "amount_starting_with_a_point",
                    .line = "N7 alice bob .5 true",
                    .answer = "suspicious: transaction 7" + not_positive},
        RequestCase{.name = "amount_of_two_points",
                    .line = "N7 alice bob 1.2.3 true",
                    .answer = "suspicious: transaction 7" + not_positive},
        RequestCase{.name = "amount_below_one",
                    .line = "N7 alice bob 0.5 true",
                    .answer = "unverified: transaction 7 was not created earlier"},
        RequestCase{.name = "bad_amount_and_same_parties",
                    .line = "N7 alice alice 0 true",
                    .answer = "suspicious: transaction 7" + not_positive},
        RequestCase{.name = "same_parties",
                    .line = "N7 alice alice 0.5 true",
                    .answer = "suspicious: transaction 7 has the same sender and receiver"},
        // The rules in their order: each row below has a later rule apply
        // too, and the earlier one wins.
        RequestCase{.name = "created_earlier_and_fake",
                    .line = "N7 alice bob 10 false",
                    .created = {"M7 alice bob 10 true"},
                    .answer = "fake: transaction 7 is declared fake"},
        RequestCase{.name = "created_earlier_with_a_bad_amount",
                    .line = "N7 alice bob 0 true",
                    .created = {"M7 alice bob 0 true"},
                    .answer = "suspicious: transaction 7" + not_positive},
        RequestCase{.name = "created_earlier_with_the_same_parties",
                    .line = "N7 alice alice 10 true",
                    .created = {"M7 alice alice 10 true"},
                    .answer = "suspicious: transaction 7 has the same sender and receiver"},
        RequestCase{.name = "empty_id",
                    .line = "N alice bob 10 true",
                    .answer = "unverified: the transaction with an empty ID was not created "
                              "earlier"},
        RequestCase{.name = "id_of_40_bytes_in_full",
                    .line = "N" + std::string(40, '7') + " alice bob 10 true",
                    .answer = "unverified: transaction " + std::string(40, '7') +
                              " was not created earlier"},
        RequestCase{.name = "id_of_41_bytes_shortened",
                    .line = "N" + std::string(41, '7') + " alice bob 10 true",
                    .answer = "unverified: transaction " + std::string(40, '7') +
                              "... was not created earlier"},
        // Shortened to 40 bytes of the ID itself, then shown escaped.
        RequestCase{.name = "id_of_41_high_bytes_shortened",
                    .line = "N" + std::string(41, '\xe9') + " alice bob 10 true",
                    .answer = "unverified: transaction " + repeated("\\xe9", 40) +
                              "... was not created earlier"},
        RequestCase{.name = "malformed",
                    .line = "N7 a b c 10 true",
                    .logged = "rate: invalid: expected 5 words after the operation letter, got 6: "
                              "\"7 a b c 10 true\"",
                    .answer = "invalid: transaction 7: expected 5 words after the operation "
                              "letter, got 6: \"7 a b c 10 true\""},
        RequestCase{.name = "bad_flag",
                    .line = "N7 alice bob 10 yes",
                    .answer = "invalid: transaction 7: genuine flag is \"yes\", not true or false"},
        // A long request is named, not echoed: its first bytes and its size.
        RequestCase{.name = "one_long_word",
                    .line = "N" + std::string(60000, '7'),
                    .logged = "rate: invalid: expected 5 words after the operation letter, got 1: "
                              "\"" +
                              std::string(40, '7') + "...\" (60000 bytes)",
                    .answer = "invalid: transaction " + std::string(40, '7') +
                              "...: expected 5 words after the operation letter, got 1: \"" +
                              std::string(40, '7') + "...\" (60000 bytes)"},
        RequestCase{.name = "long_bad_flag",
                    .line = "N7 alice bob 10 " + std::string(5000, '\x01'),
                    .answer = "invalid: transaction 7: genuine flag is \"" + repeated("\\x01", 40) +
                              "...\" (5000 bytes), not true or false"},
        // Dropped unread, yet answered: the first byte shows a rating.
        RequestCase{.name = "ended_early",
                    .line = "N7 alice",
                    .problem = "no whole request within 300 ms",
                    .logged = "rate: invalid: no whole request within 300 ms",
                    .answer = "invalid: transaction 7: no whole request within 300 ms"}),
    CaseName());

// No row here sets an answer, so each also checks that its request gets none. The number in memory
// is taken after the create: 8 and then 7 give 2, but 7 twice gives 1. In the long line, the 40
// bytes shown are "7 " and 38 of the control bytes, out of 2 + 60000 = 60002. The s suffix keeps
// the NUL in its literal, which would otherwise end at "M7". A backslash is escaped as well, so
// that one sent by a peer cannot pass for the start of an escape. The bytes 1f and 7f are escaped,
// while ~, just below 7f, is shown as it is.
INSTANTIATE_TEST_SUITE_P(
    Creates, Protocol,
    testing::Values(
        RequestCase{
            .name = "kept",
            .line = "M7 alice bob 10 true",
            .created = {"M8 carol dave 5 true"},
            .logged =
                "create: id=7 sender=alice receiver=bob amount=10 genuine=true (2 in memory)"},
        RequestCase{
            .name = "created_again_replaces",
            .line = "M7 alice bob 10 true",
            .created = {"M7 carol dave 5 true"},
            .logged =
                "create: id=7 sender=alice receiver=bob amount=10 genuine=true (1 in memory)"},
        RequestCase{.name = "too_few_words",
                    .line = "M7 alice bob",
                    .logged = "create: invalid: expected 5 words after the operation letter, got "
                              "3: \"7 alice bob\""},
        RequestCase{.name = "long_and_invalid",
                    .line = "M7 " + std::string(60000, '\x01'),
                    .logged = "create: invalid: expected 5 words after the operation letter, got "
                              "2: \"7 " +
                              repeated("\\x01", 38) + "...\" (60002 bytes)"},
        RequestCase{.name = "unknown_operation",
                    .line = "X7 alice bob 10 true",
                    .logged = "ignored: unknown operation \"X\" in \"X7 alice bob 10 true\""},
        RequestCase{.name = "empty_line", .line = "", .logged = "ignored: empty line"},
        RequestCase{.name = "ended_early",
                    .line = "M7 alice",
                    .problem = "connection closed without a request",
                    .logged = "ignored: connection closed without a request"},
        RequestCase{.name = "nul_and_high_bytes",
                    .line = "M7\0 \xff\\ b 1 true"s,
                    .logged = "create: id=7\\x00 sender=\\xff\\x5c receiver=b amount=1 "
                              "genuine=true (1 in memory)"},
        RequestCase{.name = "control_bytes_and_del",
                    .line = "M\x1f~ \x7f b 1 true"s,
                    .logged = "create: id=\\x1f~ sender=\\x7f receiver=b amount=1 genuine=true (1 "
                              "in memory)"}),
    CaseName());

// The bounds on what is kept: 10,000 transactions and 16 MiB of their
// fields. A transaction created again replaces the one kept, so its bytes
// count once, and it may be created again at the bound.
struct KeepCase {
    const char *name = "";
    // They are the numbers from 0 up to one less than this, so "0" is among them and the number
    // itself is the first new ID.
    size_t distinct = 0; // distinct IDs created first
    // Lets a few hundred transactions reach the bound on bytes, long before the bound on their
    // number.
    size_t padding = 0;  // bytes after each ID's number
    // Used as it stands: to repeat a padded ID it must hold the padding itself.
    std::string last;    // the ID created last
    std::string logged;  // the start of its log line
};

class Keeping : public testing::TestWithParam<KeepCase> {};

// Fills a Memory up to one of its bounds, then checks what one more create does there: a new ID
// must be refused, an ID already kept must be accepted.
TEST_P(Keeping, StaysWithinItsBounds)
{
    const KeepCase &c = GetParam();
    Memory memory;
    // The outcomes are not checked here. That the first 10000 were all kept shows in the last
    // line's log, which gives their number.
    for (size_t i = 0; i < c.distinct; ++i)
        handle_request("M" + std::to_string(i) + std::string(c.padding, 'x') + " a b 1 true", "",
                       memory);

    Outcome outcome = handle_request("M" + c.last + " a b 1 true", "", memory);

    // Only the start is compared, so a row can stop before the long ID ends. A log line shorter
    // than expected still fails, as substr then returns all of it.
    EXPECT_EQ(outcome.logged.substr(0, c.logged.size()), c.logged);
    // Checked whether the last create was refused or not, so a transaction kept in spite of a
    // refusal in the log is caught. The bound itself may be reached: 10000 are allowed.
    EXPECT_LE(memory.created.size(), max_kept);
    EXPECT_LE(memory.bytes, max_kept_bytes);
}

// Each of the padded transactions takes 60,004 bytes or so: 279 fit in
// 16 MiB.
const std::string padded_0 = "0" + std::string(60000, 'x');

// At about 60,004 bytes each, 279 transactions take 16,741,116 of the 16,777,216 bytes, and one
// more would make 16,801,120. So a new ID is refused, and ID 0 created again passes only if the
// bytes of the one it replaces are taken off first. Changing the padding or the bound means
// working out 279 again.
INSTANTIATE_TEST_SUITE_P(
    Bounds, Keeping,
    testing::Values(
        KeepCase{.name = "ten_thousand",
                 .distinct = 10000,
                 .last = "10000",
                 .logged = "create: refused: 10000 transactions in memory, the most it keeps: "
                           "id=10000 sender=a"},
        KeepCase{.name = "ten_thousand_created_again",
                 .distinct = 10000,
                 .last = "0",
                 .logged = "create: id=0 sender=a receiver=b amount=1 genuine=true (10000 in "
                           "memory)"},
        KeepCase{.name = "sixteen_mib",
                 .distinct = 279,
                 .padding = 60000,
                 .last = "279" + std::string(60000, 'x'),
                 .logged = "create: refused: the transactions in memory would pass 16777216 "
                           "bytes, the most it keeps: id=279xxx"},
        KeepCase{.name = "sixteen_mib_created_again",
                 .distinct = 279,
                 .padding = 60000,
                 .last = padded_0,
                 .logged = "create: id=0xxx"}),
    CaseName());

// What a peer's bytes are shown as.
struct ShownCase {
    const char *name = "";
    std::string bytes;
    // The whole result, with the quotes around it and, for a text cut short, the size after it.
    std::string shown;
};

class Excerpt : public testing::TestWithParam<ShownCase> {};

TEST_P(Excerpt, ShowsAShortBoundedPart)
{
    EXPECT_EQ(excerpt(GetParam().bytes), GetParam().shown);
}

// The cut falls between 40 and 41 bytes, and the size is given only past it. The limit counts the
// peer's bytes, not the characters shown: the four bytes of the escaped row become 13 characters
// between the quotes, as each escape takes four.
INSTANTIATE_TEST_SUITE_P(
    Texts, Excerpt,
    testing::Values(ShownCase{.name = "empty", .bytes = "", .shown = "\"\""},
                    ShownCase{
                        .name = "escaped", .bytes = "a\\\n\x7f", .shown = "\"a\\x5c\\x0a\\x7f\""},
                    ShownCase{.name = "forty_bytes_whole",
                              .bytes = std::string(40, 'a'),
                              .shown = '"' + std::string(40, 'a') + '"'},
                    ShownCase{.name = "forty_one_shortened",
                              .bytes = std::string(41, 'a'),
                              .shown = '"' + std::string(40, 'a') + "...\" (41 bytes)"}),
    CaseName());

} // namespace
