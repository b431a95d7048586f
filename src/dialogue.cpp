// Standard input and the dialogue; see dialogue.h.
#include "dialogue.h"

#include "record.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace {

constexpr size_t buffer_size = 1 << 16; // 64 KiB

// Standard input, read through one buffer for the whole dialogue: a pipe or a
// paste may deliver several answers in one read, and each belongs to its own
// prompt. The buffer holds what a pipe holds, so that a long answer takes few
// reads; a terminal delivers one line per read whatever the size. Its bytes
// start zeroed, so that the dialogue's static Input is made before the
// program starts and needs no guard, which would bring in the C++ runtime's
// exceptions.
struct Input {
    char buffer[buffer_size]{};
    size_t start = 0;
    size_t end = 0;
};

// What a read of standard input brought.
enum class ReadOutcome { data, end, error };

// The outcome of reading a letter answer: its first byte, the end of input,
// or a failed read with its errno.
struct Letter {
    ReadOutcome outcome = ReadOutcome::data;
    unsigned char byte = 0;
    int error = 0;
};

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

// Refills the empty buffer from standard input.
ReadOutcome refill(Input &in)
{
    ssize_t n = read_some(STDIN_FILENO, in.buffer, sizeof in.buffer);
    in.start = 0;
    in.end = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0 ? ReadOutcome::data : n == 0 ? ReadOutcome::end : ReadOutcome::error;
}

// The buffered bytes up to and including the next line feed, or all of them
// if none is buffered; refills the buffer first if it is empty. Gives nothing
// at the end of input or after a failed read.
std::string_view next_piece(Input &in)
{
    if (in.start == in.end && refill(in) != ReadOutcome::data)
        return {};
    const char *begin = in.buffer + in.start;
    size_t size = in.end - in.start;
    const void *lf = std::memchr(begin, '\n', size);
    return {begin, lf ? static_cast<size_t>(static_cast<const char *>(lf) - begin) + 1 : size};
}

// How a line answer ended.
enum class Answer { line, end, no_memory };

// Consumes input up to and including the next line feed, or to the end of
// input or a failed read, appending it without the line feed to `trans`.
// Gives whether it ended at a line feed, or that the line does not fit in
// memory.
Answer take_line(Input &in, Text &trans)
{
    for (std::string_view piece; !(piece = next_piece(in)).empty();) {
        bool lineFeed = piece.back() == '\n';
        if (!append(trans, piece.substr(0, piece.size() - (lineFeed ? 1 : 0))))
            return Answer::no_memory;
        in.start += piece.size();
        if (lineFeed)
            return Answer::line;
    }
    return Answer::end;
}

// Consumes input up to and including the next line feed, or to the end of
// input or a failed read.
void skip_line(Input &in)
{
    for (std::string_view piece; !(piece = next_piece(in)).empty();) {
        in.start += piece.size();
        if (piece.back() == '\n')
            return;
    }
}

// Reads a letter answer and gives its first byte, discarding the rest of its
// line. Only ASCII letters are ever accepted, and no byte of a multi-byte
// UTF-8 character is ASCII, so the first byte decides.
Letter read_letter(Input &in)
{
    if (in.start == in.end) {
        ReadOutcome outcome = refill(in);
        if (outcome == ReadOutcome::error)
            return {outcome, 0, errno};
        if (outcome == ReadOutcome::end)
            return {outcome};
    }
    Letter letter{ReadOutcome::data, static_cast<unsigned char>(in.buffer[in.start])};
    skip_line(in);
    return letter;
}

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
// again; input that has ended otherwise never brings an answer, and a read
// that fails would fail again, so then it prints the failure line and gives 0.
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
            if (!isatty(STDIN_FILENO))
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
