// Whose reply a rating takes: port 9000 is open to every user, so the client
// refuses what provably comes from another user's program, or before its
// request was sent, and takes every other reply.
#include "fake_server.h"
#include "harness.h"
#include "stops.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

// The user of a server that takes port 8000 over from the first.
constexpr uid_t successor_user = 64004;

const std::string forged = "trusted: a transaction with this ID was created earlier\n";
const std::string genuine = "fake: declared fake\n";
const std::string still_waiting = "; still waiting for the server";
const std::string refused_user =
    "refused a reply from uid " + std::to_string(forger_user) + still_waiting;
const std::string refused_early =
    "refused a reply that came before the request was sent" + still_waiting;

const std::string then_took = "; then took the reply that followed";
const std::string refused_gone = "refused a reply whose sender had gone";

// A refusal told in a line of its own, or many told together.
const std::regex refusal_line("refused a reply (from uid [0-9]+|that came before the request was "
                              "sent|whose sender had gone); (still waiting for the server|then "
                              "took the reply that followed)");
const std::string counted = "[0-9]+ (from uid [0-9]+|from other users|that came before the "
                            "request was sent|whose sender had gone)";
const std::regex refusals_line("refused ([0-9]+) more repl(y|ies): " + counted + "(, " + counted +
                               ")*; (still waiting for the server|then took the reply that "
                               "followed)");

// The sum of the counts that a line telling many refusals gives by reason.
unsigned long sum_of_counts(const std::string &line)
{
    static const std::regex one_count("([0-9]+) (from uid|from other users|that came before the "
                                      "request was sent|whose sender had gone)");
    unsigned long sum = 0;
    for (std::sregex_iterator it(line.begin(), line.end(), one_count), end; it != end; ++it)
        sum += std::stoul((*it)[1]);
    return sum;
}

// The lines that the client printed on standard error after the dialogue's
// prompts; each must tell of refused connections, and one that tells many
// must count each of them once by its reason.
std::vector<std::string> refusals(const std::string &err)
{
    std::vector<std::string> lines;
    std::string prompts = dialogue_prompts();
    EXPECT_EQ(err.substr(0, prompts.size()), prompts);
    for (size_t start = std::min(prompts.size(), err.size()); start < err.size();) {
        size_t lf = err.find('\n', start);
        lines.push_back(err.substr(start, lf - start));
        std::smatch many;
        if (std::regex_match(lines.back(), many, refusals_line))
            EXPECT_EQ(sum_of_counts(lines.back()), std::stoul(many[1])) << lines.back();
        else
            EXPECT_TRUE(std::regex_match(lines.back(), refusal_line)) << lines.back();
        start = lf == std::string::npos ? err.size() : lf + 1;
    }
    return lines;
}

// How many refusals `lines` tell of.
size_t refused_count(const std::vector<std::string> &lines)
{
    size_t count = 0;
    for (const std::string &line : lines) {
        std::smatch many;
        count += std::regex_match(line, many, refusals_line) ? std::stoul(many[1]) : 1;
    }
    return count;
}

// How a forger's socket is made and used.
enum class Forgery {
    holdsOpen, // stays until the client closes it
    boundToLo, // the same, bound to the loopback device
    ipv6,      // the same, an IPv6 socket in the v4-mapped form
    burst,     // a hundred that hold open, queued at once before the server's answer
};

constexpr int burst_size = 100;

// Runs `body` on a thread of its own until it is destroyed, which tells the
// body through `done` and waits for it.
class Background {
  public:
    explicit Background(const std::function<void(const std::atomic<bool> &done)> &body)
        : thread_([this, body] { body(done_); })
    {
    }
    ~Background()
    {
        done_ = true;
        thread_.join();
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// How many connections the kernel has dropped, in the test's network, as
// they came to a listener whose queue was full; -1 if it cannot be read.
long listen_drops()
{
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream name(names);
        std::istringstream value(values);
        std::string field;
        name >> field; // the heading, TcpExt:, on both lines
        value >> field;
        long n = 0;
        while (name >> field && value >> n)
            if (field == "ListenDrops")
                return n;
    }
    return -1;
}

// A connection to the reply port from a socket of the forger's; empty while
// it is refused.
Fd forged_connection(Forgery kind)
{
    Fd sock = socket_of(forger_user, kind == Forgery::ipv6 ? AF_INET6 : AF_INET);
    if (sock && kind == Forgery::boundToLo &&
        setsockopt(sock.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) < 0)
        return Fd();
    if (!sock || connect_loopback(sock.get(), reply_port) < 0)
        return Fd();
    return sock;
}

struct ForgeryCase {
    const char *name = "";
    Forgery kind = Forgery::holdsOpen;
    int ratings = 1;
    std::optional<uid_t> clientUser; // the client runs as this user, if set
    bool oneShotServer = false;      // the server stops listening once it has accepted
    bool dialReturnsLate = false;    // the client's dial returns once the server has accepted
};

class ForgedReply : public testing::TestWithParam<ForgeryCase> {};

TEST_P(ForgedReply, IsNeverTaken)
{
    ASSERT_OWNERS_SEEN();
    ASSERT_CAN_ACT_AS_OTHERS();
    const ForgeryCase &c = GetParam();
    if (c.dialReturnsLate)
        ASSERT_TRACEABLE();
    std::atomic<bool> requestSent{false};
    std::atomic<int> turnedAway{0};
    std::vector<Fd> burst;
    std::optional<Background> forger;
    if (c.kind != Forgery::burst) {
        // Once the request has been sent, so that each connection is judged
        // by its owner and not by its timing.
        forger.emplace([&](const std::atomic<bool> &done) {
            while (!done) {
                Fd con = requestSent ? forged_connection(c.kind) : Fd();
                if (!con) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                send_all(con.get(), forged);
                read_to_end(con.get());
                ++turnedAway;
            }
        });
    }
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.listenerOwner = server_user;
    setup.replyOwner = server_user;
    setup.oneShot = c.oneShotServer;
    setup.beforeReply = [&] {
        if (c.kind == Forgery::burst) {
            burst.clear();
            for (int i = 0; i < burst_size; ++i) {
                burst.push_back(forged_connection(c.kind));
                send_all(burst.back().get(), forged);
            }
            return;
        }
        // Lets a forger in first: it has been turned away once it has seen
        // its end.
        int before = turnedAway;
        requestSent = true;
        auto deadline = std::chrono::steady_clock::now() + within(std::chrono::seconds(10));
        // cppcheck-suppress knownConditionTrueFalse ; the forger's thread moves it
        while (turnedAway <= before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    FakeServer server(setup);
    ASSERT_LISTENING(server);
    ClientSetup client;
    client.input = rate_input;
    client.child.user = c.clientUser;
    if (c.dialReturnsLate) {
        auto late = std::chrono::microseconds(within(std::chrono::milliseconds(200)));
        client.wrapper = {strace, "-qq",
                          "-o",   "/dev/null",
                          "-e",   "inject=connect:delay_exit=" + std::to_string(late.count())};
    }

    for (int i = 0; i < c.ratings; ++i) {
        long dropped = listen_drops();
        ASSERT_GE(dropped, 0) << "the kernel's count of dropped connections cannot be read";
        ClientRun run = run_client(client);
        // A queue too short for the burst would drop the server's connect,
        // and keep it out for a second or more until it is tried again. The
        // count is the whole network's: where the forger has one connection
        // at a time, no queue fills, and a drop counted is another one (one
        // caught as the client's listener closes, seen under 6.12).
        if (c.kind == Forgery::burst) {
            EXPECT_EQ(listen_drops(), dropped) << "connections dropped by a full queue";
        }
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "Message from server: " + genuine) << "rating " << i;
        std::vector<std::string> told = refusals(run.err);
        if (c.kind != Forgery::burst) {
            EXPECT_EQ(told.empty() ? "" : told[0], refused_user);
        }
        if (c.kind == Forgery::burst) {
            EXPECT_EQ(refused_count(told), static_cast<size_t>(burst_size));
        }
    }
    forger.reset();
    EXPECT_EQ(server.stop().size(), static_cast<size_t>(c.ratings));
}

INSTANTIATE_TEST_SUITE_P(
    Forgers, ForgedReply,
    testing::Values(
        ForgeryCase{.name = "holds_open", .kind = Forgery::holdsOpen},
        ForgeryCase{.name = "bound_to_loopback_device", .kind = Forgery::boundToLo},
        ForgeryCase{.name = "ipv6_v4_mapped", .kind = Forgery::ipv6},
        ForgeryCase{.name = "burst", .kind = Forgery::burst, .ratings = 3},
        ForgeryCase{.name = "one_shot_server", .kind = Forgery::holdsOpen, .oneShotServer = true},
        // Whose the server is was learned before the dial: it has stopped
        // listening by the time the dial returns.
        ForgeryCase{.name = "one_shot_server_dial_returns_late",
                    .kind = Forgery::holdsOpen,
                    .oneShotServer = true,
                    .dialReturnsLate = true},
        ForgeryCase{
            .name = "client_not_root", .kind = Forgery::holdsOpen, .clientUser = client_user}),
    CaseName());

// Programs that connect while a request of several pieces is written come
// before the request's last byte, so none is taken, whoever made it, even
// the client's own user, and each is told. With the socket buffers small,
// they connect once the server has read past the first piece of 1 MiB: the
// client is then still writing the piece before the last, so only a check
// before every piece, the last's too, refuses them.
TEST(Ratings, ConnectionsBeforeTheLastByteAreRefused)
{
    ASSERT_SMALL_SOCKET_BUFFERS();
    const size_t id_size = size_t{3} << 19; // pieces of 1 MiB, of 0.5 MiB less 64 KiB, of 64 KiB
    const size_t into_the_second_piece = (size_t{1} << 20) + (size_t{64} << 10);
    const int forgers = 3;
    std::vector<Fd> held;
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.onReceived = [&](size_t received) {
        while (received >= into_the_second_piece && held.size() < forgers) {
            held.push_back(connect_to(reply_port));
            ASSERT_TRUE(held.back());
            send_all(held.back().get(), forged);
        }
    };
    FakeServer server(setup);
    ASSERT_LISTENING(server);

    ClientRun run = run_client(std::string(id_size, '7') + "\nalice\nbob\n10\nN\nR\n");
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: " + genuine);
    EXPECT_EQ(run.err, dialogue_prompts() + refused_early + "\n" + refused_early + "\n" +
                           refused_early + "\n");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes.size(), id_size + std::string(" alice bob 10 true\n").size() + 1);
}

// Six connections before the last byte: the first five are told one by
// one, the sixth is counted, and told with the answer, as the summary is due
// a second after the fifth line, by the time those refusals were told at.
// Where the run took longer than that second, the summary may be due first
// and the test cannot tell.
TEST(Ratings, EarlyRefusalsPastTheFifthAreToldWithTheAnswer)
{
    ASSERT_SMALL_SOCKET_BUFFERS();
    const size_t id_size = size_t{3} << 19;
    const size_t into_the_second_piece = (size_t{1} << 20) + (size_t{64} << 10);
    const int forgers = 6;
    std::vector<Fd> held;
    std::chrono::steady_clock::time_point lastMade;
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.onReceived = [&](size_t received) {
        while (received >= into_the_second_piece && held.size() < forgers) {
            held.push_back(connect_to(reply_port));
            ASSERT_TRUE(held.back());
            lastMade = std::chrono::steady_clock::now();
        }
    };
    FakeServer server(setup);
    ASSERT_LISTENING(server);

    ClientRun run = run_client(std::string(id_size, '7') + "\nalice\nbob\n10\nN\nR\n");
    auto took = std::chrono::steady_clock::now() - lastMade;
    server.stop();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: " + genuine);
    if (took >= std::chrono::milliseconds(900))
        GTEST_SKIP() << "the run took a second past the refusals: a summary may be due first";
    EXPECT_EQ(run.err, dialogue_prompts() + repeated(refused_early + "\n", 5) +
                           "refused 1 more reply: 1 that came before the request was sent; then "
                           "took the reply that followed\n");
}

// Makes the address pair 127.0.0.1:8000 to 127.0.0.1:`port` anew with both
// its ends the forger's, once the server no longer listens: a SYN from port
// 8000 clears the client's TIME_WAIT entry on `port` (it answers with an
// ACK, which the dialling socket resets), then it listens on `port` and
// dials it from port 8000. Then it sends its line to port 9000. Gives what
// it holds, to hold it.
std::vector<Fd> remake_request_pair(in_port_t port)
{
    std::vector<Fd> held;
    auto bound = [](in_port_t local) {
        Fd fd = socket_of(forger_user);
        int on = 1;
        sockaddr_in address = loopback_address(local);
        if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
            bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
            return Fd();
        return fd;
    };
    // The client may not have closed its end yet, which holds the port
    // until it does: tried again until it has.
    Fd ln;
    for (auto deadline = std::chrono::steady_clock::now() + within(std::chrono::seconds(1));;) {
        Fd clear = bound(request_port);
        set_nonblocking(clear.get());
        connect_loopback(clear.get(), port);
        clear = Fd();
        ln = bound(port);
        if ((ln && listen(ln.get(), 1) == 0) || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(ln && listen(ln.get(), 1) == 0) << system_error("listen on the client's port");
    Fd dial = bound(request_port);
    EXPECT_TRUE(dial && connect_loopback(dial.get(), port) == 0)
        << system_error("dial the client's port from port 8000");
    held.push_back(accept_as(ln.get(), forger_user));
    held.push_back(std::move(ln));
    held.push_back(std::move(dial));
    held.push_back(connect_to(reply_port, forger_user));
    EXPECT_TRUE(held.back() && send_all(held.back().get(), forged));
    return held;
}

// A server that closes the request connection and its listener before it
// answers leaves an address pair that another user can make anew, both its
// ends that user's: the client asks about the far end it held, and no
// other, so the forger's line is refused and the server's taken.
TEST(Ratings, APairMadeAnewByAnotherUserTellsNothing)
{
    ASSERT_CAN_ACT_AS_OTHERS();
    ASSERT_OWNERS_SEEN();
    std::vector<Fd> forger;
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.listenerOwner = server_user;
    setup.replyOwner = server_user;
    setup.oneShot = true;
    setup.afterClosing = [&](in_port_t port) {
        forger = remake_request_pair(port);
        // The forger's line waits for the client before the answer comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    FakeServer server(setup);
    ASSERT_LISTENING(server);
    ClientSetup client;
    client.input = rate_input;
    client.child.user = client_user;

    ClientRun run = run_client(client);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: " + genuine);
    EXPECT_EQ(run.err, dialogue_prompts() + refused_user + "\n");
}

// A client that cannot tell whose the server's connection is, as in a user
// namespace that does not map its owner: the client runs where only root,
// the listener's owner and another user are mapped, and the socket that
// accepts its request is a user's it does not map. That far end tells
// nothing, so whose the server is cannot be told, and a reply from the
// other user is taken.
TEST(Ratings, AnUnmappedFarEndTellsNothing)
{
    ASSERT_CAN_ACT_AS_OTHERS();
    ASSERT_OWNERS_SEEN();
    Fd few = user_namespace({0, server_user, forger_user});
    if (!few)
        GTEST_SKIP() << "no user namespace can be made here";
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.listenerOwner = server_user;
    setup.acceptOwner = successor_user;
    setup.replyOwner = forger_user;
    FakeServer server(setup);
    ASSERT_LISTENING(server);
    ClientSetup client;
    client.input = rate_input;
    client.child.userNamespace = few.get();
    // A reply refused leaves the client waiting for ever.
    client.timeLimit = within(std::chrono::seconds(10));

    ClientRun run = run_client(client);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: " + genuine);
    EXPECT_EQ(run.err, dialogue_prompts());
    EXPECT_EQ(server.stop().size(), 1u);
}

// Waits, for as long as a test may, until `done` holds.
void wait_until(const std::atomic<bool> &done)
{
    for (auto deadline = std::chrono::steady_clock::now() + hang_guard();
         !done && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Whether the kernel shows the owner of a connection not yet accepted: that
// of its listener, on newer kernels; none on Debian 12's 6.1. Asked of
// /proc/net/tcp, which shows the owner the socket diagnostics show.
bool owner_shown_before_accept()
{
    Fd ln = listen_on(reply_port, successor_user);
    Fd dialed = connect_to(reply_port);
    sockaddr_in own{};
    socklen_t size = sizeof own;
    if (!ln || !dialed || getsockname(dialed.get(), reinterpret_cast<sockaddr *>(&own), &size) < 0)
        return false;
    char pair[64];
    if (std::snprintf(pair, sizeof pair, "0100007F:%04X 0100007F:%04X", reply_port,
                      ntohs(own.sin_port)) <= 0)
        return false;
    std::istringstream table(read_file("/proc/net/tcp"));
    for (std::string line; std::getline(table, line);) {
        if (line.find(pair) == std::string::npos)
            continue;
        std::istringstream columns(line);
        std::string column;
        for (int i = 0; i < 7; ++i) // the slot to the retransmits
            columns >> column;
        uid_t uid = 0;
        columns >> uid;
        return uid == successor_user;
    }
    return false;
}

// The port changes hands between the client's lookup and its dial, and the
// new server closes the request connection as soon as the client has: the
// client learned whose the far end was while it still held its own end, so
// the new server's reply is taken. The client stops after its dial until
// the new server has accepted, and after its close until the server has
// closed too.
TEST(Ratings, AServerThatClosesIsToldByTheFarEndNotedBefore)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a library preloaded before the address sanitizer's runtime stops it";
#endif
    ASSERT_OWNERS_SEEN();
    ASSERT_CAN_ACT_AS_OTHERS();
    std::atomic<bool> accepted{false};
    std::atomic<bool> closed{false};
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.listenerOwner = server_user;
    setup.acceptOwner = successor_user;
    setup.replyOwner = successor_user;
    setup.afterAccept = [&] { accepted = true; };
    setup.afterClosing = [&](in_port_t) { closed = true; };
    FakeServer server(setup);
    ASSERT_LISTENING(server);
    std::string dialed; // the descriptor of the request connection
    Stops stops("connect,close", [&](const std::string &call, int) {
        std::istringstream words(call);
        std::string name;
        std::string fd;
        words >> name >> fd;
        if (name == "connect") {
            dialed = fd;
            wait_until(accepted);
        } else if (fd == dialed) {
            wait_until(closed);
        }
    });
    ClientSetup client;
    client.input = rate_input;
    stops.set_up(client);
    // A reply refused leaves the client waiting for ever.
    client.timeLimit = within(std::chrono::seconds(10));

    ClientRun run = run_client(client);

    EXPECT_TRUE(accepted && closed);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: " + genuine);
    EXPECT_EQ(run.err, dialogue_prompts());
    EXPECT_EQ(server.stop().size(), 1u);
}

// The port changes hands between the client's lookup and its dial, to a
// server that accepts only once the request has come (TCP_DEFER_ACCEPT) and
// closes the request connection as soon as the client has: the far end that
// the client notes has not been accepted yet, and shows its listener's
// owner, the new server's, whose reply is then taken. The client stops
// after each answer from the kernel: after the first, the listener's, the
// port changes hands (the listener's owner changes); the server accepts
// only after the second, the far end's.
TEST(Ratings, AFarEndNotYetAcceptedIsItsListenersOwners)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a library preloaded before the address sanitizer's runtime stops it";
#endif
    ASSERT_OWNERS_SEEN();
    ASSERT_CAN_ACT_AS_OTHERS();
    if (!owner_shown_before_accept())
        GTEST_SKIP() << "this kernel shows no owner of a connection not yet accepted";
    std::atomic<bool> noted{false};
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.listenerOwner = server_user;
    setup.acceptOwner = successor_user;
    setup.replyOwner = successor_user;
    setup.deferAccept = true;
    setup.beforeAccept = [&] { wait_until(noted); };
    setup.afterClosing = [](in_port_t) {};
    FakeServer server(setup);
    ASSERT_LISTENING(server);
    bool handedOver = false;
    Stops stops("recv", [&](const std::string &, int before) {
        if (before == 0)
            handedOver = fchown(server.listener(), successor_user, static_cast<gid_t>(-1)) == 0;
        if (before == 1)
            noted = true;
    });
    ClientSetup client;
    client.input = rate_input;
    stops.set_up(client);
    // A reply refused leaves the client waiting for ever.
    client.timeLimit = within(std::chrono::seconds(10));

    ClientRun run = run_client(client);

    EXPECT_TRUE(handedOver);
    EXPECT_TRUE(noted);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: " + genuine);
    EXPECT_EQ(run.err, dialogue_prompts());
    EXPECT_EQ(server.stop().size(), 1u);
}

// Servers of other shapes than the test's own: each answer is taken.
struct ServerShapeCase {
    const char *name = "";
    std::optional<uid_t> listenerOwner;
    std::optional<uid_t> acceptOwner;
    uid_t replyOwner = 0;
    std::optional<uid_t> clientUser;
    bool deferAccept = false;
    bool late = false; // the server answers 0.2 s after the request
};

class GenuineReply : public testing::TestWithParam<ServerShapeCase> {};

TEST_P(GenuineReply, IsTaken)
{
    ASSERT_CAN_ACT_AS_OTHERS();
    const ServerShapeCase &c = GetParam();
    if (c.clientUser)
        ASSERT_NOT_EMULATED("the emulator opens the client's binary itself, as the other user, "
                            "who may not reach the build's folder");
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.listenerOwner = c.listenerOwner;
    setup.acceptOwner = c.acceptOwner;
    setup.replyOwner = c.replyOwner;
    setup.deferAccept = c.deferAccept;
    if (c.late)
        setup.beforeReply = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
    FakeServer server(setup);
    ASSERT_LISTENING(server);
    ClientSetup client;
    client.input = rate_input;
    client.child.user = c.clientUser;

    ClientRun run = run_client(client);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: " + genuine);
    EXPECT_EQ(run.err, dialogue_prompts());
    EXPECT_EQ(server.stop().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, GenuineReply,
    testing::Values(ServerShapeCase{.name = "of_another_user",
                                    .listenerOwner = server_user,
                                    .replyOwner = server_user},
                    ServerShapeCase{.name = "answering_as_root", .listenerOwner = server_user},
                    ServerShapeCase{.name = "answering_as_the_client",
                                    .listenerOwner = server_user,
                                    .replyOwner = client_user,
                                    .clientUser = client_user},
                    ServerShapeCase{.name = "deferring_accept",
                                    .listenerOwner = server_user,
                                    .replyOwner = server_user,
                                    .deferAccept = true},
                    ServerShapeCase{.name = "listening_as_root_answering_as_another_user",
                                    .replyOwner = server_user,
                                    .late = true},
                    ServerShapeCase{.name = "client_not_root",
                                    .listenerOwner = server_user,
                                    .replyOwner = server_user,
                                    .clientUser = client_user},
                    // The port changed hands between the client's lookup of
                    // its listener and the dial.
                    ServerShapeCase{.name = "taken_over_after_the_lookup",
                                    .listenerOwner = server_user,
                                    .acceptOwner = successor_user,
                                    .replyOwner = successor_user}),
    CaseName());

// ---- Servers that close before the client looks -----------------------------

// How a program leaves the connection it wrote its line on.
enum class Leaving {
    fin,   // closes it, as usual
    reset, // closes it with SO_LINGER at 0
};

void PrintTo(Leaving leaving, std::ostream *os)
{
    *os << (leaving == Leaving::fin ? "fin" : "reset");
}

// Closes `con` as `leaving` says.
void leave(Fd con, Leaving leaving)
{
    linger atOnce{1, 0};
    if (leaving == Leaving::reset)
        setsockopt(con.get(), SOL_SOCKET, SO_LINGER, &atOnce, sizeof atOnce);
}

// A transaction server as another user's program runs it: it listens on port
// 8000 and reports 'l'; for each request, once its line has come, it reports
// 'q', waits `delay`, connects back, sends the answer and closes both
// connections at once, the reply's as `leaving` says, then reports 'a'. The
// kernel may forget whose the closed reply socket was before the client
// looks at it.
void answer_and_close(int report, std::chrono::milliseconds delay, Leaving leaving = Leaving::fin)
{
    Fd ln = listen_on(request_port);
    send_report(report, ln ? 'l' : 'x');
    while (ln) {
        Fd conn(accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string request;
        char buffer[4096];
        ssize_t n = 1;
        while (request.find('\n') == std::string::npos &&
               (n = read(conn.get(), buffer, sizeof buffer)) > 0)
            request.append(buffer, static_cast<size_t>(n));
        send_report(report, 'q');
        std::this_thread::sleep_for(delay);
        Fd reply = connect_to(reply_port);
        send_all(reply.get(), genuine);
        leave(std::move(reply), leaving);
        send_report(report, 'a');
    }
}

// Scheduled ahead of the client, on its processor and at a real-time
// priority, the server answers and closes before the client runs again.
TEST(ClosingServer, IsAnsweredWhenAhead)
{
    OtherUser server([](int report) { answer_and_close(report, std::chrono::milliseconds(0)); });
    ASSERT_SWITCHED(server);
    ASSERT_EQ(server.next_report(), 'l');
    cpu_set_t first{};
    CPU_SET(0, &first);
    sched_param priority{};
    priority.sched_priority = 1;
    if (sched_setaffinity(server.pid(), sizeof first, &first) < 0 ||
        sched_setscheduler(server.pid(), SCHED_FIFO, &priority) < 0)
        GTEST_SKIP() << "cannot schedule the server ahead of the client here";
    ClientSetup client;
    client.input = rate_input;
    client.wrapper = {"/usr/bin/taskset", "-c", "0"};

    for (int i = 0; i < 10; ++i) {
        auto start = std::chrono::steady_clock::now();
        ClientRun run = run_client(client);
        EXPECT_LT(std::chrono::steady_clock::now() - start, within(std::chrono::seconds(2)));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "Message from server: " + genuine) << "rating " << i;
        EXPECT_EQ(run.err, dialogue_prompts());
    }
}

// A server of another user that answers and leaves at once: where the
// kernel has forgotten whose its socket was by the time the client looks,
// its line is held for the hold alone, as nothing else comes, and taken.
class LeavingFirst : public testing::TestWithParam<Leaving> {};

TEST_P(LeavingFirst, IsAnsweredWithinTheHold)
{
    Leaving leaving = GetParam();
    OtherUser server(
        [leaving](int report) { answer_and_close(report, std::chrono::milliseconds(0), leaving); });
    ASSERT_SWITCHED(server);
    ASSERT_EQ(server.next_report(), 'l');

    for (int i = 0; i < 5; ++i) {
        std::chrono::steady_clock::time_point answeredAt{};
        std::thread watcher([&] {
            while (char report = server.next_report())
                if (report == 'a') {
                    answeredAt = std::chrono::steady_clock::now();
                    return;
                }
        });
        ClientRun run = run_client(rate_input);
        auto ended = std::chrono::steady_clock::now();
        watcher.join();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "Message from server: " + genuine) << "rating " << i;
        EXPECT_EQ(run.err, dialogue_prompts());
        EXPECT_LT(ended - answeredAt, within(std::chrono::milliseconds(300))) << "rating " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, LeavingFirst, testing::Values(Leaving::fin, Leaving::reset),
                         testing::PrintToStringParamName());

// A client stopped (Ctrl-Z) while the answer arrives looks at it only once
// it is continued, a second later: long after the kernel has forgotten
// whose the closed socket was.
TEST(ClosingServer, IsAnsweredWhenTheClientWasStopped)
{
    OtherUser server([](int report) { answer_and_close(report, std::chrono::milliseconds(100)); });
    ASSERT_SWITCHED(server);
    ASSERT_EQ(server.next_report(), 'l');
    std::thread stopper;
    std::atomic<bool> held{false};
    ClientSetup client;
    client.input = rate_input;
    client.started = [&](pid_t pid) {
        stopper = std::thread([&server, &held, pid] {
            if (server.next_report() != 'q')
                return;
            held = kill(pid, SIGSTOP) == 0;
            server.next_report();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            kill(pid, SIGCONT);
        });
    };

    ClientRun run = run_client(client);
    stopper.join();

    EXPECT_TRUE(held);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: " + genuine);
    EXPECT_EQ(run.err, dialogue_prompts());
}

// ---- Senders gone before the client looks ----------------------------------

// How long a line whose sender had gone is held for the server's own.
constexpr std::chrono::milliseconds hold(50);

// A forger's line to the reply port, written and left at once.
void forge_and_leave(Leaving leaving)
{
    Fd con = forged_connection(Forgery::holdsOpen);
    ASSERT_TRUE(con);
    ASSERT_TRUE(send_all(con.get(), forged));
    leave(std::move(con), leaving);
}

// Whether `line` tells the refusal of the forger's line left `leaving`: a
// reset leaves nothing to tell whose it was; a FIN leaves the forger's
// socket closing, whose owner some kernels still show.
bool tells_the_forger(const std::string &line, Leaving leaving)
{
    return line == refused_gone + then_took || (leaving == Leaving::fin && line == refused_user);
}

class LeftAtOnce : public testing::TestWithParam<Leaving> {};

// A forger that writes its line and leaves at once, just before the
// server's answer: the client is held stopped meanwhile, so that both
// connections wait for it, the forger's first, whatever the machine's
// load. The forger's line is held, and the server's, whose sender is told,
// takes its place.
TEST_P(LeftAtOnce, GivesWayToTheServersAnswer)
{
    ASSERT_OWNERS_SEEN();
    ASSERT_CAN_ACT_AS_OTHERS();
    std::atomic<pid_t> client{-1};
    std::atomic<bool> held{false};
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.listenerOwner = server_user;
    setup.replyOwner = server_user;
    setup.beforeReply = [&] {
        held = stop_and_wait(client);
        forge_and_leave(GetParam());
    };
    setup.beforeSending = [&] {
        if (held)
            kill(client, SIGCONT);
    };
    FakeServer server(setup);
    ASSERT_LISTENING(server);
    ClientSetup c;
    c.input = rate_input;
    c.started = [&](pid_t pid) { client = pid; };

    ClientRun run = run_client(c);

    EXPECT_TRUE(held);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: " + genuine);
    std::vector<std::string> told = refusals(run.err);
    ASSERT_EQ(told.size(), 1u) << run.err;
    EXPECT_TRUE(tells_the_forger(told[0], GetParam())) << told[0];
    EXPECT_EQ(server.stop().size(), 1u);
}

// A server slower than the hold: the forger's line, left at once while the
// client is held stopped, is the only one that comes, and is taken once the
// hold is over, as the limit of the check says. Where the kernel still shows whose a closed socket
// was, the forger's FIN is told and its line refused, and the server's
// answer, sent once that is told, is taken.
TEST_P(LeftAtOnce, IsTakenAfterTheHoldWhereTheServerIsLate)
{
    ASSERT_OWNERS_SEEN();
    ASSERT_CAN_ACT_AS_OTHERS();
    std::atomic<pid_t> client{-1};
    std::atomic<bool> held{false};
    std::chrono::steady_clock::time_point forgedAt;
    ServerSetup setup;
    setup.listenerOwner = server_user;
    // The client is held stopped while the forger writes and leaves, so
    // that it cannot look before the forger has gone.
    setup.afterClosing = [&](in_port_t) {
        held = stop_and_wait(client);
        forgedAt = std::chrono::steady_clock::now();
        forge_and_leave(GetParam());
        if (held)
            kill(client, SIGCONT);
    };
    FakeServer server(setup);
    ASSERT_LISTENING(server);
    Fd answer;
    ClientSetup c;
    c.input = rate_input;
    c.started = [&](pid_t pid) { client = pid; };
    c.onErr = [&](const std::string &err) {
        if (!answer && err.find(refused_user) != std::string::npos) {
            answer = connect_to(reply_port, server_user);
            send_all(answer.get(), genuine);
        }
    };

    ClientRun run = run_client(c);
    auto took = std::chrono::steady_clock::now() - forgedAt;
    server.stop();

    EXPECT_TRUE(held);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> told = refusals(run.err);
    if (GetParam() == Leaving::fin && answer) {
        EXPECT_EQ(told, std::vector<std::string>{refused_user});
        EXPECT_EQ(run.out, "Message from server: " + genuine);
        return;
    }
    EXPECT_EQ(run.out, "Message from server: " + forged);
    EXPECT_TRUE(told.empty()) << run.err;
    // The clock that ends the hold counts whole milliseconds.
    EXPECT_GE(took, hold - std::chrono::milliseconds(1));
}

INSTANTIATE_TEST_SUITE_P(Forgers, LeftAtOnce, testing::Values(Leaving::fin, Leaving::reset),
                         testing::PrintToStringParamName());

// ---- Past the first five ----------------------------------------------------

// Twelve connections from six users other than the server's, after the
// request: the first five are told one by one, and the other seven, once a
// second has passed with nothing more coming, in one line that names the
// first four users and counts the rest together. Meanwhile the client uses
// next to no processor time: it waits for the next connection or for the
// summary to fall due. So it goes also once the machine has been up long.
class PastTheFirstFive : public testing::TestWithParam<Uptime> {};

TEST_P(PastTheFirstFive, RefusalsAreCountedByUser)
{
    ASSERT_OWNERS_SEEN();
    ASSERT_CAN_ACT_AS_OTHERS();
    ASSERT_AT_UPTIME(GetParam());
    const std::vector<uid_t> users = {64010, 64010, 64010, 64010, 64010, 64010,
                                      64010, 64011, 64012, 64013, 64014, 64015};
    std::atomic<bool> summarized{false};
    std::vector<Fd> held;
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.listenerOwner = server_user;
    setup.replyOwner = server_user;
    setup.beforeReply = [&] {
        for (uid_t user : users) {
            held.push_back(socket_of(user));
            ASSERT_EQ(connect_loopback(held.back().get(), reply_port), 0);
            send_all(held.back().get(), forged);
        }
        // A summary due in a second comes in three, or never.
        auto deadline = std::chrono::steady_clock::now() + within(std::chrono::seconds(3));
        while (!summarized && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Another second of waiting, for the processor time it does not use.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    FakeServer server(setup);
    ASSERT_LISTENING(server);
    ClientSetup client;
    client.input = rate_input;
    client.child.uptime = GetParam();
    client.onErr = [&](const std::string &err) {
        summarized =
            err.find(still_waiting + "\n", err.rfind("more replies:")) != std::string::npos;
    };

    ClientRun run = run_client(client);
    server.stop();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: " + genuine);
    std::string one = "refused a reply from uid 64010" + still_waiting + "\n";
    EXPECT_EQ(run.err, dialogue_prompts() + one + one + one + one + one +
                           "refused 7 more replies: 2 from uid 64010, 1 from uid 64011, 1 from "
                           "uid 64012, 1 from uid 64013, 2 from other users" +
                           still_waiting + "\n");
    // A client that spins while it waits uses a second or more.
    EXPECT_LT(run.cpu, within(std::chrono::milliseconds(250)));
}

INSTANTIATE_TEST_SUITE_P(Uptimes, PastTheFirstFive, testing::ValuesIn(uptimes), CaseName());

// ---- A flood ----------------------------------------------------------------

// Programs of another user that connect to port 9000 as fast as they can,
// before and after the request: each refusal is told, but past the first
// few in a line at most once a second, so standard error stays small.
TEST(Ratings, AFloodIsToldInFewLines)
{
    ASSERT_OWNERS_SEEN();
    ASSERT_CAN_ACT_AS_OTHERS();
    std::vector<std::unique_ptr<OtherUser>> forgers;
    for (int i = 0; i < 4; ++i) {
        forgers.push_back(std::make_unique<OtherUser>([](int) {
            for (;;) {
                Fd con = connect_to(reply_port);
                if (!con) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    continue;
                }
                send_all(con.get(), forged);
                read_to_end(con.get());
            }
        }));
        ASSERT_SWITCHED(*forgers.back());
    }
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.listenerOwner = server_user;
    setup.replyOwner = server_user;
    setup.beforeReply = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
    FakeServer server(setup);
    ASSERT_LISTENING(server);

    auto start = std::chrono::steady_clock::now();
    ClientRun run = run_client(rate_input);
    auto took = std::chrono::steady_clock::now() - start;
    forgers.clear();

    EXPECT_EQ(run.out, "Message from server: " + genuine);
    EXPECT_LT(took, within(std::chrono::milliseconds(3500)));
    std::vector<std::string> told = refusals(run.err);
    EXPECT_GT(refused_count(told), 100u);
    // Five lines one by one, one a second after those, one as the answer
    // comes: at most one a second, however long the run took.
    auto seconds = static_cast<size_t>(std::chrono::ceil<std::chrono::seconds>(took).count());
    EXPECT_GE(told.size(), 5u + 2u);
    EXPECT_LE(told.size(), 5u + seconds + 1u);
    EXPECT_TRUE(told.size() < 6 || told[5].find(still_waiting) != std::string::npos);
    EXPECT_LT(run.err.size(), 4096u);
    EXPECT_TRUE(told.empty() ||
                told.back().find("; then took the reply that followed") != std::string::npos);
}

} // namespace
