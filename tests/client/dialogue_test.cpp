// The dialogue: which request line each shape of answers puts on the wire,
// and which letter answers are taken.
#include "fake_server.h"
#include "harness.h"

#include <gtest/gtest.h>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

using namespace std::string_literals;

// The four line answers that most cases share.
struct DialogueCase {
    const char *name = "";
    std::string input;
    std::string line; // the request line the server must receive
    // Both counts go to dialogue_prompts, which builds the expected standard error from them. For
    // example, the answers y, n, N give 2 here: two refusals, then the letter that is taken.
    int fakeRejected = 0;
    int operationRejected = 0;
    size_t hugeSize = 0; // "{huge}" stands for this many bytes, made when the case runs
};

// The text with "{huge}" replaced by `size` bytes.
std::string with_huge(std::string text, size_t size)
{
    // Only the first mark is replaced, and the 6 below is the length of "{huge}". Text without the
    // mark must not reach replace, which throws for a position past the end.
    size_t at = text.find("{huge}");
    return size == 0 || at == std::string::npos ? text
                                                : text.replace(at, 6, std::string(size, 'x'));
}

class Dialogue : public testing::TestWithParam<DialogueCase> {};

// Feeds the answers to a client run against a fresh fake server, then checks the exit, the
// prompts, the bytes received and the printed answer.
TEST_P(Dialogue, SendsTheAnswersAsOneLine)
{
    const DialogueCase &c = GetParam();
    const std::string line = with_huge(c.line, c.hugeSize);
    // With atOnce the server connects back as soon as the first bytes arrive, if they start with
    // N, possibly before the line is whole. It sends the reply only after its reading has ended. A
    // line starting with M gets no connection back.
    FakeServer server({.replyTime = ReplyTime::atOnce, .reply = "ok\n"});
    ASSERT_LISTENING(server);

    ClientRun run = run_client(with_huge(c.input, c.hugeSize));
    // Stopping comes after the client has ended, so a connection still in the backlog is complete
    // and gets served. It also joins the server's thread before the requests are read.
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, dialogue_prompts(c.fakeRejected, c.operationRejected));
    // Fatal, since the checks below index the first request. It also shows that the whole line
    // went over a single connection.
    ASSERT_EQ(requests.size(), 1u);
    // Compared whole, shown only in part: some lines are megabytes long.
    EXPECT_TRUE(requests[0].bytes == line)
        << "sent " << requests[0].bytes.size() << " bytes, starting "
        << testing::PrintToString(requests[0].bytes.substr(0, 100));
    // True only where the server's read met the end of the stream, not an error such as a reset.
    EXPECT_TRUE(requests[0].closedByClient);
    // Also empty where no connection back was tried, so this tests something only for lines
    // starting with N.
    EXPECT_EQ(requests[0].replyError, "");
    EXPECT_EQ(run.out, line[0] == 'N' ? "Message from server: ok\n" : "");
}

const std::string long_field(200000, 'a');

// IDs around the size at which the record moves to a mapping of its own
// (with the operation letter and the line feed, 64 KiB), from a pipe, and a
// long sender after them, which grows the moved record.
const std::string long_sender(300000, 's');
// The letter, the ID and the line feed make 1 + 65534 + 1 = 65536 bytes for an ID of 65534. The
// cases with 65533 and 65535 lie one byte to either side.
DialogueCase id_at_the_mapping_threshold(const char *name, size_t idSize)
{
    std::string id(idSize, '7');
    return {.name = name,
            .input = id + "\n" + long_sender + "\nbob\n10\nN\nC\n",
            .line = "M" + id + " " + long_sender + " bob 10 true\n"};
}

INSTANTIATE_TEST_SUITE_P(
    AnswerShapes, Dialogue,
    testing::Values(
        DialogueCase{
            .name = "create", .input = fields + "N\nC\n", .line = "M7 alice bob 10 true\n"},
        DialogueCase{
            .name = "rate_fake", .input = fields + "Y\nR\n", .line = "N7 alice bob 10 false\n"},
        DialogueCase{.name = "empty_id",
                     .input = "\nalice\nbob\n10\nN\nC\n",
                     .line = "M alice bob 10 true\n"},
        DialogueCase{.name = "all_fields_empty", .input = "\n\n\n\nN\nC\n", .line = "M    true\n"},
        DialogueCase{.name = "blank_inside_sender",
                     .input = "7\na b\nbob\n10\nN\nC\n",
                     .line = "M7 a b bob 10 true\n"},
        DialogueCase{.name = "outer_blanks_kept",
                     .input = " 7 \n alice\nbob \n10\nN\nC\n",
                     .line = "M 7   alice bob  10 true\n"},
        DialogueCase{.name = "carriage_returns_kept",
                     .input = "7\r\nalice\r\nbob\r\n10\r\nN\r\nC\r\n",
                     .line = "M7\r alice\r bob\r 10\r true\n"},
        DialogueCase{.name = "percent_signs",
                     .input = "100%\n%d\n%s%n\n10%\nN\nC\n",
                     .line = "M100% %d %s%n 10% true\n"},
        DialogueCase{.name = "nul_and_high_bytes",
                     .input = "\0x\n\xc3\xa9\xff\nbob\n\x80\nN\nC\n"s,
                     .line = "M\0x \xc3\xa9\xff bob \x80 true\n"s},
        DialogueCase{.name = "field_longer_than_buffer",
                     .input = "7\nalice\nbob\n" + long_field + "\nN\nC\n",
                     .line = "M7 alice bob " + long_field + " true\n"},
        // Far longer than the pipe and the client's buffer, and past the
        // record's first steps of growth in a mapping of its own.
        DialogueCase{.name = "huge_field_whole",
                     .input = "7\n{huge}\nbob\n10\nN\nC\n",
                     .line = "M7 {huge} bob 10 true\n",
                     .hugeSize = 2 << 20},
        id_at_the_mapping_threshold("id_one_byte_short_of_the_mapping", 65533),
        id_at_the_mapping_threshold("id_that_moves_the_record_to_a_mapping", 65534),
        id_at_the_mapping_threshold("id_one_byte_past_the_mapping", 65535),
        DialogueCase{.name = "last_answer_without_line_feed",
                     .input = fields + "N\nC",
                     .line = "M7 alice bob 10 true\n"}),
    CaseName());

// Only the first byte of a line decides, and only a capital letter of that question is taken. A
// refused line is used up whole and counts once, however many bytes it has: the three bytes of the
// full-width C are one refusal. In "NR" the R is dropped with its line; were it left for the next
// question, the request would start with N instead of M.
INSTANTIATE_TEST_SUITE_P(
    LetterRules, Dialogue,
    testing::Values(DialogueCase{.name = "lower_case",
                                 .input = fields + "y\nn\nN\nc\nr\nC\n",
                                 .line = "M7 alice bob 10 true\n",
                                 .fakeRejected = 2,
                                 .operationRejected = 2},
                    DialogueCase{.name = "empty_line",
                                 .input = fields + "\nN\n\nC\n",
                                 .line = "M7 alice bob 10 true\n",
                                 .fakeRejected = 1,
                                 .operationRejected = 1},
                    DialogueCase{.name = "leading_blank",
                                 .input = fields + " N\nN\n C\nC\n",
                                 .line = "M7 alice bob 10 true\n",
                                 .fakeRejected = 1,
                                 .operationRejected = 1},
                    DialogueCase{.name = "first_letter_counts",
                                 .input = fields + "Yes\nRate\n",
                                 .line = "N7 alice bob 10 false\n"},
                    DialogueCase{.name = "rest_of_line_not_an_answer",
                                 .input = fields + "NR\nC\n",
                                 .line = "M7 alice bob 10 true\n"},
                    DialogueCase{.name = "rest_of_line_longer_than_buffer",
                                 .input = fields + "N" + std::string(200000, 'R') + "\nC\n",
                                 .line = "M7 alice bob 10 true\n"},
                    DialogueCase{.name = "non_ascii_letters",
                                 .input = fields + "\xc3\x91\nN\n\xef\xbc\xa3\nC\n",
                                 .line = "M7 alice bob 10 true\n",
                                 .fakeRejected = 1,
                                 .operationRejected = 1},
                    DialogueCase{.name = "invalid_utf8_consumes_its_line",
                                 .input = fields + "\xc3\nN\n\xff\nC\n",
                                 .line = "M7 alice bob 10 true\n",
                                 .fakeRejected = 1,
                                 .operationRejected = 1},
                    DialogueCase{.name = "nul_byte",
                                 .input = fields + "\0N\nN\nC\n"s,
                                 .line = "M7 alice bob 10 true\n",
                                 .fakeRejected = 1}),
    CaseName());

} // namespace
