// The operations, step by step; each step's failure is handled where it
// happens. The steps themselves are in the files this one includes.
#include "client.h"

#include "dialogue.h"
#include "io.h"
#include "record.h"
#include "refusals.h"
#include "reply.h"
#include "request.h"
#include "verdict.h"

#include <signal.h>
#include <unistd.h>

#include <string_view>

namespace {

void close_lookup(OwnerLookup lookup)
{
    if (lookup.fd >= 0)
        close(lookup.fd);
}

// Sends the request line `line`: what `create_transaction` does with its
// text.
void create_line(std::string_view line)
{
    Opened conn = dial_server();
    if (conn.fd < 0)
        return print_failure(conn.failure);
    Failure failure = write_request(conn.fd, line);
    close(conn.fd);
    if (failure.error)
        print_failure(failure);
}

// Rates the request line `line`: what `rate` does with its text.
void rate_line(std::string_view line)
{
    // The lookup is opened first, so that a descriptor limit with no room for
    // it leaves none for the request either, rather than turning the check
    // off unseen. Whose the server is gets learned before the request is
    // dialled, so that a server that stops listening, or a program that takes
    // the port meanwhile, cannot change it.
    OwnerLookup lookup = open_owner_lookup();
    Owner listener = listener_owner(lookup, loopback(request_port));
    Opened conn = dial_server();
    if (conn.fd < 0) {
        close_lookup(lookup);
        return print_failure(conn.failure);
    }
    Server server{listener, own_address(conn.fd), Owner{Owner::unknown}, 0, false};

    // The server may connect back as soon as it has read the line, so the
    // listener has to exist before the line is written. A rating with nowhere
    // to take its answer is not sent at all: its answer would go to whoever
    // holds the port.
    Opened ln = open_listener();
    if (ln.fd < 0) {
        close(conn.fd);
        close_lookup(lookup);
        return print_failure(ln.failure);
    }
    Refusals refusals{};
    Failure failure = send_rating(conn.fd, ln.fd, line, refusals);
    // The far end is asked while the client still holds its end of the
    // pair, so that the answer is about the server's socket and no other.
    // The request connection is then ended for writing, which a server that
    // reads to the end of the stream takes as the request's end, and held
    // until the answer has come: the server can then tell whose the rating
    // is, and a server that drops the request unread is seen to, by its
    // reset.
    if (!failure.error) {
        note_far_end(lookup, server);
        failure = end_request(conn.fd);
    }
    if (failure.error)
        print_failure(failure);
    else
        take_reply(ln.fd, conn.fd, lookup, server, refusals);
    close(conn.fd);
    close(ln.fd);
    close_lookup(lookup);
}

// Ends `trans` with a line feed and hands the line to `operation`: what
// the two operations share.
void send_with_line_feed(Text &trans, void (*operation)(std::string_view line))
{
    if (append(trans, "\n"))
        operation(view(trans));
    else
        print_failure(no_memory);
}

} // namespace

void create_transaction(Text &trans)
{
    send_with_line_feed(trans, create_line);
}

void rate(Text &trans)
{
    send_with_line_feed(trans, rate_line);
}

void client()
{
    // A server that goes away while the line is written must give a failed
    // write, not a process killed by SIGPIPE; an output file past its size
    // limit, likewise, not one killed by SIGXFSZ. Ignoring a valid signal
    // cannot fail.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    // With nothing to write to, nothing can be printed, and a socket would
    // take the place of a closed stream.
    if (!fill_if_closed(STDOUT_FILENO) || !fill_if_closed(STDERR_FILENO))
        return;

    // The operation letter's place, then the record. The letter is asked for
    // last; keeping its place from the start saves moving the whole record.
    Text trans{};
    if (!append(trans, " ")) {
        print_failure(no_memory);
        return;
    }
    char operation = run_dialogue(trans);
    if (operation == 'C') {
        set_first(trans, 'M');
        create_transaction(trans);
    } else if (operation == 'R') {
        set_first(trans, 'N');
        rate(trans);
    }
    release(trans);
}
