// Standard input and the dialogue: the prompts, the answers read through one
// buffer, what a letter question accepts, and the record they build.
#pragma once

#include "io.h"

#include <cerrno>
#include <string_view>

struct Text;

// The failure line of an answer that does not fit in memory, which ends the
// dialogue and sends nothing.
constexpr Failure no_memory{"read /dev/stdin", "", ENOMEM};

// Runs the dialogue: appends the four answers and the genuine flag to
// `trans` and gives the chosen operation, 'C' or 'R', or 0 if the dialogue
// ended without one. Its input buffer, like the reply's, is static, so that
// neither needs more stack than the system gives at the start: where address
// space is short, more might not come.
char run_dialogue(Text &trans);
