// Each answer goes only to its own rating's listener: the server asks the
// kernel who sent the rating and whose the listener on port 9000 is, and
// again right before it connects.
#include "demo_server.h"
#include "stops.h"

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

const std::string rating = "N7 alice bob 10 true\n";
const std::string rating_logged = "rate: id=7 sender=alice receiver=bob amount=10 genuine=true";
const std::string answer = "unverified: transaction 7 was not created earlier";
const std::string another_users = "  reply not delivered: 127.0.0.1:9000 is held by another "
                                  "user's program than the rating's";
const std::string closed_first = "  reply not delivered: its client had closed its request "
                                 "connection before it could be told whose it is";

// Sends `bytes` from a socket of `sender`'s (the test's own user where
// none), keeping the connection as a client does, or closing it at once.
void send_as(std::optional<uid_t> sender, const std::string &bytes, bool closeAtOnce = false)
{
    Fd conn = connect_to(request_port, sender);
    ASSERT_TRUE(conn);
    send_all(conn.get(), bytes);
    if (!closeAtOnce)
        hold_as_a_client_does(std::move(conn), bytes);
}

// Expects nothing to have come to `ln` by the time the server has handled a
// create sent after: a later turn than the rating's.
void expect_nothing_came(DemoServer &server, const Fd &ln)
{
    send_request_and_wait("M8 carol dave 5 true\n");
    EXPECT_EQ(server.next_line().rfind("create: id=8 ", 0), 0u);
    pollfd none{ln.get(), POLLIN, 0};
    EXPECT_EQ(poll(&none, 1, 0), 0) << "an answer came";
}

struct BindingCase {
    const char *name = "";
    std::optional<uid_t> sender;   // the rating's user
    std::optional<uid_t> listener; // the user of the listener on port 9000
    bool closedAtOnce = false;     // the rating's connection closed right after its line
    bool delivered = false;
};

class DemoBinding : public Demo, public testing::WithParamInterface<BindingCase> {};

TEST_P(DemoBinding, AnswersTheRatingsOwnUserOnly)
{
    ASSERT_CAN_ACT_AS_OTHERS();
    ASSERT_SOCKET_DIAGNOSTICS(server_);
    const BindingCase &c = GetParam();
    Fd ln = listen_on(reply_port, c.listener);
    ASSERT_TRUE(ln);
    send_as(c.sender, rating, c.closedAtOnce);
    ASSERT_EQ(server_.next_line(), rating_logged);

    if (c.delivered) {
        EXPECT_EQ(reply_on(ln), answer + "\n");
        EXPECT_EQ(server_.next_line(), "  replied: " + answer);
        return;
    }
    std::string why = server_.next_line();
    // A socket closed at once keeps its owner on some kernels, for a while.
    if (c.closedAtOnce)
        EXPECT_TRUE(why == closed_first || why == another_users) << why;
    else
        EXPECT_EQ(why, another_users);
    expect_nothing_came(server_, ln);
}

INSTANTIATE_TEST_SUITE_P(
    Users, DemoBinding,
    testing::Values(BindingCase{.name = "own_user", .delivered = true},
                    BindingCase{.name = "another_user_both",
                                .sender = forger_user,
                                .listener = forger_user,
                                .delivered = true},
                    // Root's rating goes to root's listener only, and another user's
                    // never to root's: the test's own user is root here.
                    BindingCase{.name = "another_users_listener", .listener = forger_user},
                    BindingCase{.name = "another_users_rating", .sender = forger_user},
                    BindingCase{.name = "another_users_rating_closed_at_once",
                                .sender = forger_user,
                                .closedAtOnce = true},
                    BindingCase{.name = "between_two_other_users",
                                .sender = forger_user,
                                .listener = client_user}),
    CaseName());

// A rating whose client has closed its request connection before its line
// was read cannot be told, and is answered to nobody, not to whoever
// listens: this user's own, to show that the closing is the reason.
TEST_F(Demo, AnswersNoRatingWhoseClientHadGone)
{
    ASSERT_SOCKET_DIAGNOSTICS(server_);
    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    kill(server_.pid(), SIGSTOP);
    {
        // Closed and gone from the kernel's tables: both ends, the server's
        // too, before the server has read a byte.
        Fd conn = connect_to(request_port);
        ASSERT_TRUE(conn);
        send_all(conn.get(), rating);
        linger now{1, 0};
        setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    kill(server_.pid(), SIGCONT);

    std::string first = server_.next_line();
    // A reset that came before the line was read loses it.
    if (first == rating_logged)
        EXPECT_EQ(server_.next_line(), closed_first);
    else
        EXPECT_EQ(first.rfind("ignored: read failed: ", 0), 0u) << first;
    expect_nothing_came(server_, ln);
}

// The listener changes between the rating and its answer's connect: the
// server, held stopped right after it asked whose the listener is, finds
// another when it asks again, and connects to none.
struct ChangeCase {
    const char *name = "";
    bool another = false; // another listener takes the place of the first
    std::string why;
};

class DemoListenerChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(DemoListenerChange, GetsNoAnswer)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a library preloaded before the address sanitizer's runtime stops it";
#endif
    const ChangeCase &c = GetParam();
    Fd ln = listen_on(reply_port);
    ASSERT_TRUE(ln);
    // Its lookups are its only recv calls: the rating's sender, the
    // listener, then the listener again right before the connect.
    Stops stops("recv", [&](const std::string &, int before) {
        if (before != 1)
            return;
        ln = Fd();
        if (c.another)
            ln = listen_on(reply_port);
    });
    DemoServer server({.limitMs = long_limit_ms, .env = stops.env(), .started = [&](pid_t pid) {
                           stops.start_following(pid);
                       }});
    ASSERT_EQ(server.started(), started_line);
    ASSERT_SOCKET_DIAGNOSTICS(server);
    send_request(rating);
    ASSERT_EQ(server.next_line(), rating_logged);
    EXPECT_EQ(server.next_line(), "  reply not delivered: " + c.why);
    if (c.another)
        expect_nothing_came(server, ln);
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, DemoListenerChange,
    testing::Values(
        ChangeCase{.name = "gone", .why = "its client no longer listens on 127.0.0.1:9000"},
        ChangeCase{.name = "another",
                   .another = true,
                   .why = "the listener on 127.0.0.1:9000 is no longer the one its client had"}),
    CaseName());

// Reads the log of `server` until a line that starts with `start`, counting
// the answers it did not deliver for being another user's on the way; false
// if none comes.
bool log_shows(DemoServer &server, const std::string &start, int *toNobody = nullptr)
{
    for (std::string line = server.next_line(); !line.empty(); line = server.next_line()) {
        if (line.rfind(start, 0) == 0)
            return true;
        if (toNobody)
            *toNobody += line == another_users;
    }
    return false;
}

// A client stopped between its dial and its write past the server's time
// limit: the server has dropped the request unread, and the client, once
// it writes, sees the connection reset and says so, rather than wait for
// an answer that cannot come.
TEST(DemoWithAStoppedClient, IsToldItsRequestWasDropped)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a library preloaded before the address sanitizer's runtime stops it";
#endif
    DemoServer server;
    ASSERT_EQ(server.started(), started_line);
    bool dropped = false;
    Stops stops("connect", [&](const std::string &, int before) {
        if (before == 0)
            dropped = log_shows(server, "ignored: no whole request within");
    });
    ClientSetup client;
    client.input = rate_input;
    stops.set_up(client);

    ClientRun run = run_client(client);

    EXPECT_TRUE(dropped);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out == "write tcp 127.0.0.1:8000: write: connection reset by peer\n" ||
                run.out == "write tcp 127.0.0.1:8000: write: broken pipe\n")
        << run.out;
}

// Another user floods port 8000 (silent connections and ratings of its
// own) and forges a line on port 9000 that it writes and leaves at once,
// by a reset or by its end. The client is held stopped right after its
// request is written, the server held stopped meanwhile until all of that
// waits, the forged line first: the client takes the server's answer, its
// own, and refuses the forged line and tells it; the other user's ratings
// go to nobody.
struct ForgerCase {
    const char *name = "";
    bool reset = false;
};

class DemoUnderAForger : public testing::TestWithParam<ForgerCase> {};

TEST_P(DemoUnderAForger, GivesTheClientItsOwnAnswer)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a library preloaded before the address sanitizer's runtime stops it";
#endif
    ASSERT_CAN_ACT_AS_OTHERS();
    ASSERT_NOT_EMULATED("there are no socket diagnostics, and the emulator of the server run as "
                        "another user may not reach the build's folder");
    // Root's server would tell the client nothing.
    DemoServer server({.limitMs = long_limit_ms, .user = server_user});
    ASSERT_EQ(server.started(), started_line);
    ASSERT_SOCKET_DIAGNOSTICS(server);
    std::vector<Fd> flood;
    bool answered = false;
    int toNobody = 0;
    // Its first recv asks whose the server's listener is, before the dial;
    // its second, whose the far end is, once the request is written.
    Stops stops("recv", [&](const std::string &, int before) {
        if (before == 0) {
            kill(server.pid(), SIGSTOP);
            return;
        }
        if (before != 1)
            return;
        Fd forger = connect_to(reply_port, forger_user);
        send_all(forger.get(), "FORGED trusted\n");
        if (GetParam().reset) {
            linger now{1, 0};
            setsockopt(forger.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        forger = Fd();
        for (int i = 0; i < 20; ++i) {
            flood.push_back(connect_to(request_port, forger_user));
            Fd rating = connect_to(request_port, forger_user);
            send_all(rating.get(), "N" + std::to_string(100 + i) + " carol dave 5 true\n");
            shutdown(rating.get(), SHUT_WR);
            flood.push_back(std::move(rating));
        }
        kill(server.pid(), SIGCONT);
        answered = log_shows(server, "  replied: unverified: transaction 7 ", &toNobody);
    });
    ClientSetup client;
    client.input = rate_input;
    client.child.user = client_user;
    stops.set_up(client);

    ClientRun run = run_client(client);

    EXPECT_TRUE(answered) << run.err;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: unverified: transaction 7 was not created earlier\n");
    // Refused as gone, where the kernel has forgotten the forger's socket,
    // or by its user, where it still shows it.
    std::string told = run.err.substr(std::min(run.err.size(), dialogue_prompts().size()));
    EXPECT_TRUE(told == "refused a reply whose sender had gone; then took the reply that "
                        "followed\n" ||
                told == "refused a reply from uid " + std::to_string(forger_user) +
                            "; still waiting for the server\n")
        << told;
    // The other user's ratings were answered to nobody.
    send_request_and_wait("M8 carol dave 5 true\n");
    for (std::string line = server.next_line(); line.rfind("create: id=8 ", 0) != 0;
         line = server.next_line()) {
        ASSERT_NE(line, "");
        toNobody += line == another_users;
        EXPECT_NE(line.rfind("  replied: ", 0), 0u) << line;
    }
    EXPECT_EQ(toNobody, 20);
}

INSTANTIATE_TEST_SUITE_P(Forgers, DemoUnderAForger,
                         testing::Values(ForgerCase{"fin", false}, ForgerCase{"reset", true}),
                         CaseName());

} // namespace
