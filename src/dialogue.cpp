// Standard input and the dialogue; see dialogue.h.
#include "dialogue.h"

#include "input.h"
#include "record.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace {

// A letter question: its prompt, the hint after a wrong answer, and the
// letters it accepts. The texts are the system's own, spelling included
// ("creantTrans"): users and scripts rely on them as they are.
struct Question {
    std::string_view prompt;
    std::string_view hint;
    std::string_view accepted;
};

constexpr Question fake_question{"Is it fake?(Y/N):", "type Y or N:", "YN"};
constexpr Question operation_question{
    "What do you want to do with it? creantTrans or Rate?(C/R):", "type C or R:", "CR"};

// Prints `prompt` and appends the answer line, without its line feed, to
// `trans`; the end of input or a failed read ends the answer with what came
// before it. Gives false if the answer does not fit in memory.
bool append_answer(Input &in, std::string_view prompt, Text &trans)
{
    print_line(STDERR_FILENO, prompt);
    return take_line(in, trans) != Answer::no_memory;
}

// Asks for the four fields and appends them to `trans`, joined with single
// blanks. Gives false if the answers do not fit in memory.
bool read_fields(Input &in, Text &trans)
{
    bool fits = append_answer(in, "ID of transaction:", trans);
    for (std::string_view prompt : {"Sender:", "Receiver:", "Amount:"})
        fits = fits && append(trans, " ") && append_answer(in, prompt, trans);
    return fits;
}

// Asks `question` until the answer starts with one of its letters and gives
// that letter. After Ctrl-D on a terminal the user may go on, so it asks
// again once more can be read; input that has ended otherwise, or a terminal
// that has hung up, never brings an answer, and a read that fails would fail
// again, so then it prints the failure line and gives 0.
char ask_letter(Input &in, const Question &question)
{
    for (;;) {
        print_line(STDERR_FILENO, question.prompt);
        Letter letter = read_letter(in);
        if (letter.outcome == ReadOutcome::error) {
            print_failure({"read /dev/stdin", "", letter.error});
            return 0;
        }
        if (letter.outcome == ReadOutcome::end) {
            print_line(STDOUT_FILENO, "EOF");
            if (!isatty(in.fd) || !wait_for_more(in))
                return 0;
        }
        bool goodInput =
            letter.outcome == ReadOutcome::data &&
            question.accepted.find(static_cast<char>(letter.byte)) != std::string_view::npos;
        if (goodInput)
            return static_cast<char>(letter.byte);
        print_line(STDERR_FILENO, question.hint);
    }
}

} // namespace

char run_dialogue(Text &trans)
{
    print_line(STDERR_FILENO, "Create your transaction: ");
    static Input in;
    if (!read_fields(in, trans)) {
        print_failure(no_memory);
        return 0;
    }
    char fake = ask_letter(in, fake_question);
    if (fake == 0)
        return 0;
    // The flag says whether the transaction is genuine: "true" when it is
    // not fake.
    if (!append(trans, fake == 'N' ? " true" : " false")) {
        print_failure(no_memory);
        return 0;
    }
    return ask_letter(in, operation_question);
}
