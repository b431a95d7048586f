// Standard input, read through one buffer; see input.h.
#include "input.h"

#include "io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// Refills the empty buffer from the input.
ReadOutcome refill(Input &in)
{
    ssize_t n = read_some(in.fd, in.buffer, sizeof in.buffer);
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

} // namespace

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

// Only ASCII letters are ever accepted, and no byte of a multi-byte UTF-8
// character is ASCII, so the first byte decides.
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

bool wait_for_more(const Input &in)
{
    for (;;) {
        pollfd more{in.fd, POLLIN, 0};
        int n = poll(&more, 1, -1);
        if (n > 0)
            return (more.revents & POLLIN) != 0;
        if (n < 0 && errno != EINTR)
            return false;
    }
}
