// The fuzz target for the hold rule of a rating's wait: each pair of bytes
// of an input is an event (what came: the server's line, another user's,
// one whose sender had gone or cannot be told, the hold's end, a reset
// request, a failed accept) and how many milliseconds after the last it
// came. After every step, every promise of the wait is checked; a broken
// one ends the program with a trap.
#include "hold_model.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    HoldModel m;
    int64_t at = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        at += data[i + 1] % (2 * hold_ms + 1);
        deliver(m, static_cast<Event>(data[i] % 7), at);
    }
    finish(m);
    if (!m.broken.empty())
        __builtin_trap();
    return 0;
}
