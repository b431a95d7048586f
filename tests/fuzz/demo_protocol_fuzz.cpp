// The fuzz target for the demo server's protocol: what any local user's
// bytes reach. Each line of an input is handled in turn, as requests on
// one server are, and a last piece without a line feed as a request cut
// short. Whatever comes, the log and the answers hold only printable bytes
// on one line, an invalid request is shown bounded, and what is kept stays
// within its bounds.
#include "protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// A line of the log or an answer: printable ASCII alone, so that no peer
// can end the line or reach a terminal with control bytes.
bool printable_line(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char byte) { return byte >= 0x20 && byte <= 0x7e; });
}

void check(const Outcome &outcome, const Memory &memory)
{
    bool invalid = outcome.logged.rfind("ignored: ", 0) == 0 ||
                   outcome.logged.find("invalid: ") != std::string::npos;
    if (!printable_line(outcome.logged) || (invalid && outcome.logged.size() > 1024))
        __builtin_trap();
    if (outcome.answer && (!printable_line(*outcome.answer) || outcome.answer->size() > 1024))
        __builtin_trap();
    if (memory.created.size() > max_kept || memory.bytes > max_kept_bytes)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    Memory memory;
    while (!input.empty()) {
        size_t lf = input.find('\n');
        if (lf == std::string_view::npos) {
            Outcome outcome = handle_request(
                input, "no line feed before the end of the stream: " + excerpt(input), memory);
            check(outcome, memory);
            // A rating cut short is answered as invalid, never as whole.
            if (input[0] == 'N' && (!outcome.answer || outcome.answer->rfind("invalid: ", 0) != 0))
                __builtin_trap();
            break;
        }
        check(handle_request(input.substr(0, lf), "", memory), memory);
        input.remove_prefix(lf + 1);
    }
    return 0;
}
