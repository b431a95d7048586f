// The rating: the server's answer on the reply port and how it is printed.
#include "harness.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

using namespace std::string_literals;

const std::string rate_input = "7\nalice\nbob\n10\nN\nR\n";

struct ReplyCase {
    const char *name = "";
    std::string reply;  // what the server sends before it closes
    std::string output; // what the client must print
};

class Reply : public testing::TestWithParam<std::tuple<ReplyCase, ReplyTime>> {};

TEST_P(Reply, IsPrintedAsReceived)
{
    const auto &[c, replyTime] = GetParam();
    FakeServer server({.replyTime = replyTime, .reply = c.reply});
    ASSERT_LISTENING(server);

    ClientRun run = run_client(rate_input);
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, dialogue_prompts());
    EXPECT_TRUE(run.out == c.output)
        << "printed " << run.out.size()
        << " bytes: " << testing::PrintToString(run.out.substr(0, 200));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, "N7 alice bob 10 true\n");
    EXPECT_EQ(requests[0].replyError, "");
}

const std::string long_reply(200000, 'r');

INSTANTIATE_TEST_SUITE_P(
    Replies, Reply,
    testing::Combine(
        testing::Values(
            ReplyCase{.name = "one_line", .reply = "ok\n", .output = "Message from server: ok\n"},
            ReplyCase{
                .name = "only_first_line", .reply = "a\nb\n", .output = "Message from server: a\n"},
            ReplyCase{.name = "empty", .reply = "", .output = "Message from server: "},
            ReplyCase{.name = "no_line_feed",
                      .reply = "partial",
                      .output = "Message from server: partial"},
            ReplyCase{.name = "longer_than_buffer",
                      .reply = long_reply + "\nrest",
                      .output = "Message from server: " + long_reply + "\n"},
            ReplyCase{.name = "bytes_as_received",
                      .reply = "\0\r\xff%d %s\n"s,
                      .output = "Message from server: \0\r\xff%d %s\n"s}),
        testing::Values(ReplyTime::atOnce, ReplyTime::afterClose)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == ReplyTime::atOnce ? "_at_once" : "_after_close");
    });

// A line too long for the socket buffers keeps the client writing while the
// server connects back.
TEST(Ratings, ListenerIsOpenWhileTheLineIsWritten)
{
    FakeServer server({.replyTime = ReplyTime::atOnce, .reply = "ok\n"});
    ASSERT_LISTENING(server);
    const std::string id(16 << 20, '7');

    ClientRun run = run_client(id + "\nalice\nbob\n10\nN\nR\n");
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(run.out, "Message from server: ok\n");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].replyError, "");
    EXPECT_TRUE(requests[0].bytes == "N" + id + " alice bob 10 true\n");
}

// The client closes the reply connection first, so its end lingers on port
// 9000 while the next rating binds it.
TEST(Ratings, BackToBackBothAnswered)
{
    FakeServer server({.replyTime = ReplyTime::atOnce, .reply = "ok\n"});
    ASSERT_LISTENING(server);

    ClientRun first = run_client(rate_input);
    ClientRun second = run_client(rate_input);
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(first.out, "Message from server: ok\n");
    EXPECT_EQ(second.out, "Message from server: ok\n");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].replyError, "");
}

// ---- Whose reply is taken ---------------------------------------------------

const std::string forged = "trusted: a transaction with this ID was created earlier\n";
const std::string genuine = "fake: declared fake\n";
const std::string still_waiting = "; still waiting for the server";
const std::string refused_user =
    "refused a reply from uid " + std::to_string(forger_user) + still_waiting;
const std::string refused_gone = "refused a reply whose sender had gone" + still_waiting;

bool tells_of_a_refusal(const std::string &line)
{
    return line == refused_gone ||
           (line.rfind("refused a reply from uid ", 0) == 0 && line.size() > still_waiting.size() &&
            line.compare(line.size() - still_waiting.size(), std::string::npos, still_waiting) ==
                0);
}

// The lines that the client printed on standard error after the dialogue's
// prompts; each must tell of a refused connection.
std::vector<std::string> refusals(const std::string &err)
{
    std::vector<std::string> lines;
    std::string prompts = dialogue_prompts();
    EXPECT_EQ(err.substr(0, prompts.size()), prompts);
    for (size_t start = std::min(prompts.size(), err.size()); start < err.size();) {
        size_t lf = err.find('\n', start);
        lines.push_back(err.substr(start, lf - start));
        EXPECT_TRUE(tells_of_a_refusal(lines.back())) << lines.back();
        start = lf == std::string::npos ? err.size() : lf + 1;
    }
    return lines;
}

// Another user's program connects to port 9000 first with a forged answer.
// The client closes it unread, tells so, and takes the answer of the server,
// which connects only once the forger has been turned away.
TEST(Ratings, AnswerFromAnotherUsersProgramIsNotTaken)
{
    OtherUser forger([&](int report) {
        Fd con;
        // Nothing tells another user when the listener opens, so the forger
        // tries as fast as it can.
        while (!(con = connect_to(reply_port)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        send_all(con.get(), forged);
        send_report(report, 'c');
        read_to_end(con.get());
        send_report(report, 'd');
    });
    ASSERT_SWITCHED(forger);
    ASSERT_CAN_ACT_AS_OTHERS();
    char forgerConnected = 0;
    char forgerDropped = 0;
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.listenerOwner = server_user;
    setup.beforeReply = [&] {
        forgerConnected = forger.next_report();
        forgerDropped = forger.next_report();
    };
    FakeServer server(setup);
    ASSERT_LISTENING(server);

    ClientRun run = run_client(rate_input);
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(forgerConnected, 'c');
    EXPECT_EQ(forgerDropped, 'd');
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Message from server: " + genuine);
    EXPECT_EQ(
        refusals(run.err),
        std::vector<std::string>{"refused a reply from uid 65534; still waiting for the server"});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].replyError, "");
}

// How a forger's socket is made and used.
enum class Forgery {
    holdsOpen,    // stays until the client closes it
    boundToLo,    // the same, bound to the loopback device
    ipv6,         // the same, an IPv6 socket in the v4-mapped form
    closesAtOnce, // sends and closes at once, again and again
    burst,        // a hundred of those, queued before the server's answer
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
};

class ForgedReply : public testing::TestWithParam<ForgeryCase> {};

TEST_P(ForgedReply, IsNeverTaken)
{
    ASSERT_CAN_ACT_AS_OTHERS();
    const ForgeryCase &c = GetParam();
    bool holds = c.kind != Forgery::closesAtOnce && c.kind != Forgery::burst;
    std::atomic<int> turnedAway{0};
    std::optional<Background> forger;
    if (c.kind != Forgery::burst) {
        forger.emplace([&](const std::atomic<bool> &done) {
            while (!done) {
                Fd con = forged_connection(c.kind);
                if (!con) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                send_all(con.get(), forged);
                if (holds)
                    read_to_end(con.get());
                ++turnedAway;
            }
        });
    }
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.listenerOwner = server_user;
    setup.replyOwner = server_user;
    setup.beforeReply = [&] {
        if (c.kind == Forgery::burst) {
            for (int i = 0; i < burst_size; ++i)
                send_all(forged_connection(c.kind).get(), forged);
            return;
        }
        // Lets forgers in first: one that holds its connection has been
        // turned away once it has seen its end; those that close at once
        // get the time of a server that answers late.
        if (!holds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        int before = turnedAway;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // cppcheck-suppress knownConditionTrueFalse ; the forger's thread moves it
        while (turnedAway <= before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    FakeServer server(setup);
    ASSERT_LISTENING(server);
    ClientSetup client;
    client.input = rate_input;
    client.user = c.clientUser;

    for (int i = 0; i < c.ratings; ++i) {
        ClientRun run = run_client(client);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "Message from server: " + genuine) << "rating " << i;
        std::vector<std::string> told = refusals(run.err);
        if (holds) {
            EXPECT_EQ(told.empty() ? "" : told[0], refused_user);
        }
        if (c.kind == Forgery::burst) {
            EXPECT_EQ(told.size(), static_cast<size_t>(burst_size));
        }
    }
    forger.reset();
    EXPECT_EQ(server.stop().size(), static_cast<size_t>(c.ratings));
}

INSTANTIATE_TEST_SUITE_P(
    Forgers, ForgedReply,
    testing::Values(ForgeryCase{.name = "holds_open", .kind = Forgery::holdsOpen},
                    ForgeryCase{.name = "bound_to_loopback_device", .kind = Forgery::boundToLo},
                    ForgeryCase{.name = "ipv6_v4_mapped", .kind = Forgery::ipv6},
                    ForgeryCase{.name = "closes_at_once_in_a_loop",
                                .kind = Forgery::closesAtOnce,
                                .ratings = 10},
                    ForgeryCase{.name = "burst", .kind = Forgery::burst, .ratings = 3},
                    ForgeryCase{.name = "client_not_root",
                                .kind = Forgery::holdsOpen,
                                .clientUser = client_user}),
    CaseName());

// Servers of other shapes than the test's own: each answer is taken.
struct ServerShapeCase {
    const char *name = "";
    std::optional<uid_t> listenerOwner;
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
    ServerSetup setup{.replyTime = ReplyTime::afterClose, .reply = genuine};
    setup.listenerOwner = c.listenerOwner;
    setup.replyOwner = c.replyOwner;
    setup.deferAccept = c.deferAccept;
    if (c.late)
        setup.beforeReply = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
    FakeServer server(setup);
    ASSERT_LISTENING(server);
    ClientSetup client;
    client.input = rate_input;
    client.user = c.clientUser;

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
                                    .clientUser = client_user}),
    CaseName());

} // namespace
