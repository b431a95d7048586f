// Telling a rating's refusals; see refusals.h.
#include "refusals.h"

#include "io.h"
#include "socket_owner.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>

namespace {

constexpr int told_one_by_one = 5;
constexpr int64_t summary_interval_ms = 1000;

constexpr std::string_view still_waiting = "; still waiting for the server";
constexpr std::string_view before_the_answer = "; then took the reply that followed";
constexpr std::string_view before_the_held =
    "; then took the reply held before, whose sender could not be told";
constexpr std::string_view held_taken = "took a reply whose sender could not be told";

// On a terminal, a wait this long for the answer is told, once, so that the
// user can tell a slow server from one that will never answer.
constexpr int64_t waiting_told_after_ms = 3000;
constexpr std::string_view waiting_line =
    "waiting for the server's answer on 127.0.0.1:9000 (Ctrl-C stops)";

// The count that a refusal of `sender` adds to: a sender's owner, one that
// had gone, or none for a connection that came too early.
Count &count_for(Untold &untold, const Owner *sender)
{
    if (!sender)
        return untold.early;
    if (sender->kind == Owner::gone)
        return untold.gone;
    if (sender->kind != Owner::user)
        return untold.untellable;
    for (size_t i = 0; i < untold.usersSeen; ++i)
        if (untold.users[i].uid == sender->uid)
            return untold.users[i];
    if (untold.usersSeen == users_named)
        return untold.otherUsers;
    Count &count = untold.users[untold.usersSeen++];
    count.uid = sender->uid;
    return count;
}

// The decimal digits of `n`, written into `digits`.
std::string_view decimal(unsigned long n, char (&digits)[24])
{
    return {digits, static_cast<size_t>(std::to_chars(digits, std::end(digits), n).ptr - digits)};
}

// Tells the refusals not yet told in one line, ending it with `ending`, as
// in "refused 120 more replies: 100 from uid 1234, 20 that came before the
// request was sent; still waiting for the server".
void tell_untold(Refusals &refusals, std::string_view ending, int64_t now)
{
    const Untold &untold = refusals.untold;
    if (untold.n == 0)
        return;
    constexpr size_t counts = users_named + 4; // and other users, early, gone, untellable ones
    char digits[1 + 2 * counts][24];
    iovec parts[3 + 4 * counts + 2];
    size_t used = 0;
    size_t written = 0;
    auto add = [&](std::string_view part) { parts[used++] = as_part(part); };
    add("refused ");
    add(decimal(untold.n, digits[written++]));
    add(untold.n == 1 ? " more reply: " : " more replies: ");
    std::string_view separator;
    auto add_count = [&](const Count &count, std::string_view what, bool named) {
        if (count.n == 0)
            return;
        add(separator);
        separator = ", ";
        add(decimal(count.n, digits[written++]));
        add(what);
        if (named)
            add(decimal(count.uid, digits[written++]));
    };
    for (size_t i = 0; i < untold.usersSeen; ++i)
        add_count(untold.users[i], " from uid ", true);
    add_count(untold.otherUsers, " from other users", false);
    add_count(untold.early, " that came before the request was sent", false);
    add_count(untold.gone, " whose sender had gone", false);
    add_count(untold.untellable, " whose sender could not be told", false);
    add(ending);
    add("\n");
    write_all(STDERR_FILENO, parts, used);
    refusals.untold = {};
    refusals.toldAt = now;
}

// Tells the refusal of `sender` in a line of its own, ending it with
// `ending`, while the first few are; gives false once they are past.
bool tell_one_by_one(Refusals &refusals, const Owner *sender, std::string_view ending, int64_t now)
{
    if (refusals.told >= told_one_by_one)
        return false;
    ++refusals.told;
    refusals.toldAt = now;
    char digits[24] = {};
    if (!sender)
        print_line(STDERR_FILENO, "refused a reply that came before the request was sent", ending);
    else if (sender->kind == Owner::gone)
        print_line(STDERR_FILENO, "refused a reply whose sender had gone", ending);
    else if (sender->kind != Owner::user)
        print_line(STDERR_FILENO, "refused a reply whose sender could not be told", ending);
    else
        print_line(STDERR_FILENO, "refused a reply from uid ", decimal(sender->uid, digits),
                   ending);
    return true;
}

void count_untold(Refusals &refusals, const Owner *sender)
{
    ++refusals.untold.n;
    ++count_for(refusals.untold, sender).n;
}

} // namespace

void tell_refusal(Refusals &refusals, const Owner *sender, int64_t now)
{
    if (tell_one_by_one(refusals, sender, still_waiting, now))
        return;
    count_untold(refusals, sender);
    if (now - refusals.toldAt >= summary_interval_ms)
        tell_untold(refusals, still_waiting, now);
}

void tell_refusal_before_the_answer(Refusals &refusals, const Owner *sender, int64_t now)
{
    if (!tell_one_by_one(refusals, sender, before_the_answer, now))
        count_untold(refusals, sender);
}

void start_waiting(Refusals &refusals, int64_t now)
{
    refusals.waitingDueAt = now + waiting_told_after_ms;
}

int next_line_due_in(const Refusals &refusals, int64_t now)
{
    int64_t due = refusals.untold.n > 0 ? refusals.toldAt + summary_interval_ms : -1;
    if (refusals.waitingDueAt >= 0 && (due < 0 || refusals.waitingDueAt < due))
        due = refusals.waitingDueAt;
    if (due < 0)
        return -1;
    return static_cast<int>(std::max<int64_t>(0, due - now));
}

void tell_what_is_due(Refusals &refusals, int64_t now)
{
    // Whether standard error is a terminal is asked only once the line is
    // due, so that a rating answered in time makes no call for it.
    if (refusals.waitingDueAt >= 0 && now >= refusals.waitingDueAt) {
        if (isatty(STDERR_FILENO))
            print_line(STDERR_FILENO, waiting_line);
        refusals.waitingDueAt = -1;
    }
    if (refusals.untold.n > 0 && now - refusals.toldAt >= summary_interval_ms)
        tell_untold(refusals, still_waiting, now);
}

void tell_untold_before_the_answer(Refusals &refusals, int64_t now)
{
    tell_untold(refusals, before_the_answer, now);
}

void tell_refusal_before_the_held(Refusals &refusals, const Owner *sender, int64_t now)
{
    if (!tell_one_by_one(refusals, sender, before_the_held, now)) {
        count_untold(refusals, sender);
        tell_untold(refusals, before_the_held, now);
    }
}

void tell_untold_before_the_held(Refusals &refusals, int64_t now)
{
    // Where refusals were told, the reply printed is not one that followed
    // them; where none were, nothing needs telling.
    if (refusals.untold.n > 0)
        tell_untold(refusals, before_the_held, now);
    else if (refusals.told > 0)
        print_line(STDERR_FILENO, held_taken);
}
