// The dialogue: which request line each shape of answers puts on the wire,
// and which letter answers are taken.
#include "harness.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// The four line answers that most cases share.
const std::string fields = "7\nalice\nbob\n10\n";

// The two counts are how many answers each letter question refuses before taking one. They default
// to zero, so a case whose letters are right at once gives three values only.
struct DialogueCase {
    const char *name;
    std::string input;
    std::string line; // the request line the server must receive
    int fakeRejected = 0;
    int operationRejected = 0;
};

// GoogleTest finds this through the argument's namespace and uses it when it shows a parameter;
// without it the parameter would appear as a dump of the struct's bytes.
void PrintTo(const DialogueCase &c, std::ostream *os)
{
    *os << c.name;
}

class Dialogue : public testing::TestWithParam<DialogueCase> {};

TEST_P(Dialogue, SendsTheAnswersAsOneLine)
{
    const DialogueCase &c = GetParam();
    // With atOnce the server connects back on the first bytes of an N line, but sends the reply
    // after the request connection has ended.
    FakeServer server({.replyTime = ReplyTime::atOnce, .reply = "ok\n"});
    ASSERT_LISTENING(server);

    ClientRun run = run_client(c.input);
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, dialogue_prompts(c.fakeRejected, c.operationRejected));
    // A fatal check, because the lines below read requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, c.line);
    EXPECT_TRUE(requests[0].closedByClient);
    EXPECT_EQ(requests[0].replyError, "");
    // The server connects back for a line starting with N alone, so an M line must leave standard
    // output empty.
    EXPECT_EQ(run.out, c.line[0] == 'N' ? "Message from server: ok\n" : "");
}

const std::string long_field(200000, 'a');

// Four empty answers still keep their separators: M, four spaces, then true. The s suffix keeps
// the zero bytes, at which a plain literal would end.
INSTANTIATE_TEST_SUITE_P(
    AnswerShapes, Dialogue,
    testing::Values(
        DialogueCase{"create", fields + "N\nC\n", "M7 alice bob 10 true\n"},
        DialogueCase{"rate_fake", fields + "Y\nR\n", "N7 alice bob 10 false\n"},
        DialogueCase{"empty_id", "\nalice\nbob\n10\nN\nC\n", "M alice bob 10 true\n"},
        DialogueCase{"all_fields_empty", "\n\n\n\nN\nC\n", "M    true\n"},
        DialogueCase{"blank_inside_sender", "7\na b\nbob\n10\nN\nC\n", "M7 a b bob 10 true\n"},
        DialogueCase{"outer_blanks_kept", " 7 \n alice\nbob \n10\nN\nC\n",
                     "M 7   alice bob  10 true\n"},
        DialogueCase{"carriage_returns_kept", "7\r\nalice\r\nbob\r\n10\r\nN\r\nC\r\n",
                     "M7\r alice\r bob\r 10\r true\n"},
        DialogueCase{"percent_signs", "100%\n%d\n%s%n\n10%\nN\nC\n", "M100% %d %s%n 10% true\n"},
        DialogueCase{"nul_and_high_bytes", "\0x\n\xc3\xa9\xff\nbob\n\x80\nN\nC\n"s,
                     "M\0x \xc3\xa9\xff bob \x80 true\n"s},
        DialogueCase{"field_longer_than_buffer", "7\nalice\nbob\n" + long_field + "\nN\nC\n",
                     "M7 alice bob " + long_field + " true\n"},
        DialogueCase{"last_answer_without_line_feed", fields + "N\nC", "M7 alice bob 10 true\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The counts are per refused line, not per byte: in non_ascii_letters two bytes before the line
// feed cost one hint. In lower_case, y and n are refused before N, and c and r before C, giving 2
// and 2.
INSTANTIATE_TEST_SUITE_P(
    LetterRules, Dialogue,
    testing::Values(
        DialogueCase{"lower_case", fields + "y\nn\nN\nc\nr\nC\n", "M7 alice bob 10 true\n", 2, 2},
        DialogueCase{"empty_line", fields + "\nN\n\nC\n", "M7 alice bob 10 true\n", 1, 1},
        DialogueCase{"leading_blank", fields + " N\nN\n C\nC\n", "M7 alice bob 10 true\n", 1, 1},
        DialogueCase{"first_letter_counts", fields + "Yes\nRate\n", "N7 alice bob 10 false\n"},
        DialogueCase{"rest_of_line_not_an_answer", fields + "NR\nC\n", "M7 alice bob 10 true\n"},
        DialogueCase{"rest_of_line_longer_than_buffer",
                     fields + "N" + std::string(200000, 'R') + "\nC\n", "M7 alice bob 10 true\n"},
        DialogueCase{"non_ascii_letters", fields + "\xc3\x91\nN\n\xef\xbc\xa3\nC\n",
                     "M7 alice bob 10 true\n", 1, 1},
        DialogueCase{"invalid_utf8_consumes_its_line", fields + "\xc3\nN\n\xff\nC\n",
                     "M7 alice bob 10 true\n", 1, 1},
        DialogueCase{"nul_byte", fields + "\0N\nN\nC\n"s, "M7 alice bob 10 true\n", 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HugeField, PassesThroughWhole)
{
    FakeServer server;
    ASSERT_LISTENING(server);
    // 100 << 20 is 104857600 bytes, far more than a pipe or socket buffer holds, so the line must
    // cross in many partial reads and writes.
    const std::string huge(100 << 20, 'x');

    ClientRun run = run_client("7\n" + huge + "\nbob\n10\nN\nC\n");
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(requests.size(), 1u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both huge strings on a mismatch;
    // the size is shown instead.
    EXPECT_TRUE(requests[0].bytes == "M7 " + huge + " bob 10 true\n")
        << "got " << requests[0].bytes.size() << " bytes";
}

} // namespace
