// How a rating tells why it waits, on standard error where the prompts go.
// Each connection it refuses is told, so that a user knows why it waits on:
// the first few each get a line; past those, a flood is counted and told in
// one line at most once a second, and once more when the answer comes, so
// that its lines stay few. On a terminal, a long wait is told once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct Owner;

constexpr size_t users_named = 4; // in a line that tells many refusals

// How many connections were refused for one reason: from `uid` or, for the
// others, before the request's last byte was written, from users past those
// named, or from senders that had gone.
struct Count {
    uid_t uid = 0;
    unsigned long n = 0;
};

// The refusals since the last line, counted by reason.
struct Untold {
    unsigned long n = 0;
    Count users[users_named]; // from each of the first users
    size_t usersSeen = 0;
    Count otherUsers; // from users past those
    Count early;      // came before the request's last byte
    Count gone;       // their senders had gone before the client could look
    Count untellable; // their senders could not be told, while an earlier line was held
};

// What has been refused and told so far. Its fields are refusals.cpp's own.
struct Refusals {
    int told = 0; // told one line each
    Untold untold;
    int64_t toldAt = 0;        // when the last line was printed, in ms
    int64_t waitingDueAt = -1; // when the wait is told, on a terminal; -1 once it is
};

// Every time below, `now` among them, is the monotonic clock in
// milliseconds, as the wait reads it once per turn.

// Tells the refusal of a connection from `sender`, one whose sender had
// gone where it is gone, one whose sender could not be told where it is
// unknown or unmapped, or one that came before the request's last byte
// where there is none.
void tell_refusal(Refusals &refusals, const Owner *sender, int64_t now);

// The same, for a refusal that the answer follows at once.
void tell_refusal_before_the_answer(Refusals &refusals, const Owner *sender, int64_t now);

// Starts the wait for the answer, once the request has been sent: a few
// seconds later, where standard error is a terminal, a line that says the
// client waits is due. Elsewhere nothing but refusals is ever told.
void start_waiting(Refusals &refusals, int64_t now);

// How long the wait may last before a line is due: the untold refusals, or
// the line that says the client waits; for ever (-1) where none is, and 0
// where one is already due.
int next_line_due_in(const Refusals &refusals, int64_t now);

// Tells what has fallen due: the refusals not yet told, the line that says
// the client waits.
void tell_what_is_due(Refusals &refusals, int64_t now);

// Tells the refusals not yet told, as the answer is taken after them.
void tell_untold_before_the_answer(Refusals &refusals, int64_t now);

// The same two, where the line taken is the one held before them, whose
// sender could not be told; where the refusals were all told already, a
// line says that.
void tell_refusal_before_the_held(Refusals &refusals, const Owner *sender, int64_t now);
void tell_untold_before_the_held(Refusals &refusals, int64_t now);
