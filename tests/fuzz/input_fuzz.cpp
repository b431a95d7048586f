// The fuzz target for the client's reading of standard input: whoever
// feeds it chooses its bytes and how they come. The first two bytes of an
// input choose the sizes of the pieces its other bytes come in, each read
// by one read, as a terminal or a pipe delivers them; the reader takes four
// line answers and two letters from them, as the dialogue does, and must
// take each exactly as the bytes say: a line up to its line feed, without
// it, whatever its length and however it was cut; a letter as the first
// byte of its line; the end of input where the bytes end. Anything else
// ends the program with a trap.
#include "input.h"
#include "record.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace {

// The answers as the bytes say them.
struct Expected {
    std::string lines[4];
    bool ended[4] = {};        // the line ended with the input, not a line feed
    int letters[2] = {-1, -1}; // the letter's byte, or -1 at the end of input
};

Expected expected_of(std::string_view bytes)
{
    Expected e;
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        size_t lf = bytes.find('\n', at);
        e.ended[i] = lf == std::string_view::npos;
        size_t end = e.ended[i] ? bytes.size() : lf;
        e.lines[i] = std::string(bytes.substr(at, end - at));
        at = e.ended[i] ? bytes.size() : lf + 1;
    }
    for (int &letter : e.letters) {
        if (at == bytes.size())
            continue;
        letter = static_cast<unsigned char>(bytes[at]);
        size_t lf = bytes.find('\n', at);
        at = lf == std::string_view::npos ? bytes.size() : lf + 1;
    }
    return e;
}

// Writes `bytes` to `fd` in pieces of sizes that `seed` chooses, each a
// message of its own, then ends.
void feed(int fd, std::string_view bytes, uint32_t seed)
{
    for (size_t at = 0; at < bytes.size();) {
        seed = seed * 1103515245 + 12345;
        size_t piece = 1 + (seed >> 16) % 700;
        piece = std::min(piece, bytes.size() - at);
        // Once the reader has taken what it reads, the rest finds no reader.
        if (send(fd, bytes.data() + at, piece, MSG_NOSIGNAL) != static_cast<ssize_t>(piece))
            break;
        at += piece;
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint32_t seed = data[0] | uint32_t{data[1]} << 8;
    std::string_view bytes(reinterpret_cast<const char *>(data) + 2, size - 2);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0)
        return 0;
    std::thread writer(feed, ends[1], bytes, seed);
    static Input in;
    in = Input{};
    in.fd = ends[0];
    Expected e = expected_of(bytes);
    bool right = true;
    for (int i = 0; i < 4; ++i) {
        Text line{};
        Answer answer = take_line(in, line);
        right = right && answer != Answer::no_memory && view(line) == e.lines[i] &&
                (answer == Answer::end) == e.ended[i];
        release(line);
    }
    for (int letter : e.letters) {
        Letter got = read_letter(in);
        right = right && (letter < 0 ? got.outcome == ReadOutcome::end
                                     : got.outcome == ReadOutcome::data && got.byte == letter);
    }
    close(ends[0]);
    writer.join();
    if (!right)
        __builtin_trap();
    return 0;
}
