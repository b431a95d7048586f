// Who owns each end of a loopback connection, and whose reply a rating takes.
#include "verdict.h"

#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

// Found by GoogleTest beside Owner, for comparing and showing owners.
bool operator==(Owner a, Owner b)
{
    return a.kind == b.kind && (a.kind != Owner::user || a.uid == b.uid);
}

void PrintTo(Owner owner, std::ostream *os)
{
    const char *kinds[] = {"user ", "unmapped", "gone", "unknown"};
    *os << kinds[owner.kind];
    if (owner.kind == Owner::user)
        *os << owner.uid;
}

void PrintTo(Verdict verdict, std::ostream *os)
{
    *os << (verdict == Verdict::trusted       ? "trusted"
            : verdict == Verdict::cannot_tell ? "cannot tell"
            : verdict == Verdict::sender_gone ? "sender gone"
                                              : "another user's");
}

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

constexpr in_port_t test_port = 8000;

Owner user(uid_t uid)
{
    return Owner{Owner::user, uid};
}

// ---- The rule ---------------------------------------------------------------

constexpr uid_t self_uid = 1000;
constexpr uid_t server_uid = 2000;

// The owners of the sender and of the server, and the verdict, each row a
// literal: what the client's user, root or the server's user sent is
// trusted; what another user sent is refused; whatever else is taken, as
// without the check, and said to be so.
struct RuleCase {
    const char *name = "";
    Owner sender{Owner::unknown};
    Owner server{Owner::unknown};
    Verdict verdict = Verdict::cannot_tell;
};

class Rule : public testing::TestWithParam<RuleCase> {};

// Only a sender that provably belongs to a user other than root, the
// client's and the server's is refused; where the server's owner or the
// sender's cannot be told, the reply is taken, as without the check.
TEST_P(Rule, RefusesOnlyWhatIsProvablyAnotherUsers)
{
    const RuleCase &c = GetParam();

    EXPECT_EQ(judge_reply(c.sender, c.server, self_uid), c.verdict);
}

const Owner gone{Owner::gone};
const Owner unmapped{Owner::unmapped};
const Owner unknown{Owner::unknown};
constexpr Verdict trusted = Verdict::trusted;
constexpr Verdict cannot_tell = Verdict::cannot_tell;
constexpr Verdict sender_gone = Verdict::sender_gone;
constexpr Verdict other_user = Verdict::other_user;

INSTANTIATE_TEST_SUITE_P(
    Owners, Rule,
    testing::Values(RuleCase{"root_server_known", user(0), user(server_uid), trusted},
                    RuleCase{"own_user_server_known", user(self_uid), user(server_uid), trusted},
                    RuleCase{"server_user_server_known", user(server_uid), user(server_uid),
                             trusted},
                    RuleCase{"another_user_server_known", user(3000), user(server_uid), other_user},
                    RuleCase{"gone_server_known", gone, user(server_uid), sender_gone},
                    RuleCase{"unmapped_server_known", unmapped, user(server_uid), cannot_tell},
                    RuleCase{"lookup_failed_server_known", unknown, user(server_uid), cannot_tell},
                    RuleCase{"root_server_root", user(0), user(0), cannot_tell},
                    RuleCase{"own_user_server_root", user(self_uid), user(0), cannot_tell},
                    RuleCase{"another_user_server_root", user(3000), user(0), cannot_tell},
                    RuleCase{"gone_server_root", gone, user(0), cannot_tell},
                    RuleCase{"root_server_unmapped", user(0), unmapped, cannot_tell},
                    RuleCase{"own_user_server_unmapped", user(self_uid), unmapped, cannot_tell},
                    RuleCase{"another_user_server_unmapped", user(3000), unmapped, cannot_tell},
                    RuleCase{"unmapped_server_unmapped", unmapped, unmapped, cannot_tell},
                    RuleCase{"root_server_unknown", user(0), unknown, cannot_tell},
                    RuleCase{"own_user_server_unknown", user(self_uid), unknown, cannot_tell},
                    RuleCase{"another_user_server_unknown", user(3000), unknown, cannot_tell},
                    RuleCase{"lookup_failed_server_unknown", unknown, unknown, cannot_tell}),
    CaseName());

// ---- The lookups ------------------------------------------------------------

sockaddr_in own_address(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return address;
}

sockaddr_in peer_address(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getpeername(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return address;
}

// A connection to a listener of the test's own, dialed by a socket of
// `dialer`'s, and its accepted end.
struct Connection {
    explicit Connection(std::optional<uid_t> dialer = {}) : dialed(connect_to(test_port, dialer)) {}
    Fd ln = listen_on(test_port);
    Fd dialed;
    Fd accepted = dialed ? Fd(accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC)) : Fd();
};

class SocketOwner : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(diag_) << "no socket diagnostics here"; }

    // The owner of the socket at the other end of `fd`.
    Owner peer_of(int fd) { return socket_owner(lookup_, peer_address(fd), own_address(fd)); }

    Owner listener_on(in_port_t port) { return listener_owner(lookup_, loopback_address(port)); }

    OwnerLookup lookup_ = open_owner_lookup();
    Fd diag_{lookup_.fd};
};

TEST_F(SocketOwner, OfBothEndsOfAConnection)
{
    ASSERT_CAN_ACT_AS_OTHERS();
    Connection c(forger_user);
    ASSERT_TRUE(c.accepted) << "port " << test_port << " is taken";

    EXPECT_EQ(peer_of(c.accepted.get()), user(forger_user));
    EXPECT_EQ(peer_of(c.dialed.get()), user(geteuid()));
}

TEST_F(SocketOwner, NoneForAnAddressPairWithoutSocket)
{
    Connection c;
    ASSERT_TRUE(c.accepted) << "port " << test_port << " is taken";
    sockaddr_in elsewhere = peer_address(c.accepted.get());
    elsewhere.sin_port = htons(static_cast<in_port_t>(ntohs(elsewhere.sin_port) + 1));

    EXPECT_EQ(socket_owner(lookup_, elsewhere, own_address(c.accepted.get())), Owner{Owner::gone});
}

// The end that closes first stays in TIME_WAIT, where the kernel keeps no
// owner: it must not pass for root.
TEST_F(SocketOwner, NoneForASocketInTimeWait)
{
    Connection c;
    ASSERT_TRUE(c.accepted) << "port " << test_port << " is taken";
    sockaddr_in own = own_address(c.dialed.get());
    sockaddr_in peer = peer_address(c.dialed.get());
    c.dialed = Fd();
    read_to_end(c.accepted.get());
    c.accepted = Fd();

    EXPECT_EQ(socket_owner(lookup_, own, peer), Owner{Owner::gone});
}

// A program running as another user, not only a socket made as one.
TEST_F(SocketOwner, OfAnotherUsersProgram)
{
    Fd ln = listen_on(test_port);
    ASSERT_TRUE(ln) << "port " << test_port << " is taken";
    OtherUser nobody([](int report) {
        Fd conn = connect_to(test_port);
        send_report(report, conn ? 'c' : 'x');
        read_to_end(conn.get());
    });
    ASSERT_SWITCHED(nobody);
    ASSERT_EQ(nobody.next_report(), 'c');
    Fd accepted(accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));

    EXPECT_EQ(peer_of(accepted.get()), user(65534));
}

// A socket of another user's that is not a plain IPv4 one.
Fd bound_to_loopback_device()
{
    Fd sock = socket_of(forger_user);
    if (sock && setsockopt(sock.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) < 0)
        return Fd();
    return sock;
}

Fd ipv6_v4_mapped()
{
    return socket_of(forger_user, AF_INET6);
}

struct ShapeCase {
    const char *name = "";
    Fd (*make)() = nullptr;
};

class SocketShape : public SocketOwner, public testing::WithParamInterface<ShapeCase> {};

TEST_P(SocketShape, ShowsItsOwner)
{
    ASSERT_CAN_ACT_AS_OTHERS();
    Fd ln = listen_on(test_port);
    ASSERT_TRUE(ln) << "port " << test_port << " is taken";
    Fd dialer = GetParam().make();
    ASSERT_TRUE(dialer);
    ASSERT_EQ(connect_loopback(dialer.get(), test_port), 0) << std::strerror(errno);
    Fd accepted(accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));

    EXPECT_EQ(peer_of(accepted.get()), user(forger_user));
}

INSTANTIATE_TEST_SUITE_P(Sockets, SocketShape,
                         testing::Values(ShapeCase{"bound_to_loopback", bound_to_loopback_device},
                                         ShapeCase{"ipv6_v4_mapped", ipv6_v4_mapped}),
                         CaseName());

// The server's listener: found however it is bound, and also before it has
// accepted anything; none where nothing listens.
struct ListenerCase {
    const char *name = "";
    std::optional<uid_t> owner;
    bool deferAccept = false; // takes connections only once data has come, and one waits
    bool boundToLo = false;   // bound to the loopback device
    bool none = false;        // nothing listens on the port asked for
};

class ListenerShape : public SocketOwner, public testing::WithParamInterface<ListenerCase> {};

TEST_P(ListenerShape, ShowsItsOwner)
{
    const ListenerCase &c = GetParam();
    if (c.owner) {
        ASSERT_CAN_ACT_AS_OTHERS();
    }
    Fd ln = socket_of(c.owner);
    ASSERT_TRUE(ln);
    int on = 1;
    int seconds = 10;
    ASSERT_EQ(setsockopt(ln.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    if (c.boundToLo) {
        ASSERT_EQ(setsockopt(ln.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0);
    }
    sockaddr_in address = loopback_address(test_port);
    ASSERT_EQ(bind(ln.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
        << "port " << test_port << " is taken";
    ASSERT_EQ(listen(ln.get(), 1), 0);
    if (c.deferAccept) {
        ASSERT_EQ(setsockopt(ln.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds), 0);
    }
    Fd waiting = c.deferAccept ? connect_to(test_port) : Fd();

    Owner found = listener_on(c.none ? static_cast<in_port_t>(test_port + 1) : test_port);

    EXPECT_EQ(found, c.none ? gone : user(c.owner.value_or(geteuid())));
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ListenerShape,
    testing::Values(ListenerCase{.name = "of_another_user_deferring_accept",
                                 .owner = server_user,
                                 .deferAccept = true},
                    ListenerCase{.name = "bound_to_the_loopback_device", .boundToLo = true},
                    ListenerCase{.name = "none_on_the_port", .owner = server_user, .none = true}),
    CaseName());

// The far end of a connection that waits to be accepted has no program yet.
// Kernels that show the owner of its listener then (6.18) tell whose the
// server is; those that show none (Debian 12's 6.1) leave the rating to the
// listener's owner. It is never taken for another user's.
TEST_F(SocketOwner, OfAConnectionNotYetAccepted)
{
    ASSERT_CAN_ACT_AS_OTHERS();
    Fd ln = listen_on(test_port, server_user);
    ASSERT_TRUE(ln) << "port " << test_port << " is taken";
    Fd dialed = connect_to(test_port);
    ASSERT_TRUE(dialed);

    Owner far = peer_of(dialed.get());
    EXPECT_TRUE(far == user(server_user) || far == Owner{Owner::gone})
        << testing::PrintToString(far);
}

// In a user namespace that maps only the test's user, another user's
// listener shows as the same stand-in as every unmapped user.
TEST_F(SocketOwner, OfAListenerOfAnUnmappedUser)
{
    ASSERT_CAN_ACT_AS_OTHERS();
    Fd ln = listen_on(test_port, server_user);
    ASSERT_TRUE(ln) << "port " << test_port << " is taken";
    std::string map_line = "0 " + std::to_string(geteuid()) + " 1\n";
    pid_t test = getpid();
    pid_t child = fork();
    if (child == 0) {
        die_with(test);
        // A namespace of its own in which only the test's user is mapped.
        bool entered = unshare(CLONE_NEWUSER) == 0;
        Fd map(open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC));
        entered = entered && map && write(map.get(), map_line.data(), map_line.size()) > 0;
        // The kernel shows owners as the user namespace of the asking socket.
        OwnerLookup lookup = open_owner_lookup();
        Owner owner = listener_owner(lookup, loopback_address(test_port));
        _exit(!entered ? 2 : owner == Owner{Owner::unmapped} ? 0 : 1);
    }
    int status = wait_or_kill(child, hang_guard());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no user namespace here";
    EXPECT_EQ(status, 0);
}

} // namespace
