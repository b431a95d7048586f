// socket_owner: who owns each end of a loopback connection.
#include "client.h"
#include "harness.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Checks socket_owner on real loopback connections: ends of the test's own, an address pair
// without a socket, a connection already closed, and a socket of another user. Each test takes the
// two addresses from a connected socket and passes the end it asks about first, its peer second.
// All of them listen on the same port, so they cannot run side by side in one network.
constexpr in_port_t test_port = 8000;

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

// A connection to a listener of the test's own, and its accepted end.
struct Connection {
    // The members are initialised in this order, which the connection needs. The dial completes in
    // the listener's queue before anything accepts it. If the port is taken, accept fails on the
    // empty listener, so checking `accepted` alone is enough.
    Fd ln = listen_on(test_port);
    Fd dialed = connect_to(test_port);
    Fd accepted = Fd(accept(ln.get(), nullptr, nullptr));
};

TEST(SocketOwner, OfBothEndsOfAConnection)
{
    Connection c;
    ASSERT_TRUE(c.accepted) << "port " << test_port << " is taken";

    EXPECT_EQ(socket_owner(own_address(c.dialed.get()), peer_address(c.dialed.get())), geteuid());
    EXPECT_EQ(socket_owner(own_address(c.accepted.get()), peer_address(c.accepted.get())),
              geteuid());
}

TEST(SocketOwner, NoneForAnAddressPairWithoutSocket)
{
    Connection c;
    ASSERT_TRUE(c.accepted) << "port " << test_port << " is taken";
    sockaddr_in elsewhere = peer_address(c.accepted.get());
    // Only the peer's port differs, say 40001 for 40000, so a lookup by the local address alone
    // would wrongly find an owner.
    elsewhere.sin_port = htons(static_cast<in_port_t>(ntohs(elsewhere.sin_port) + 1));

    EXPECT_EQ(socket_owner(own_address(c.accepted.get()), elsewhere), std::nullopt);
}

// The end that closes first stays in TIME_WAIT, where the kernel keeps no
// owner: it must not pass for root.
TEST(SocketOwner, NoneForASocketInTimeWait)
{
    Connection c;
    ASSERT_TRUE(c.accepted) << "port " << test_port << " is taken";
    sockaddr_in own = own_address(c.dialed.get());
    sockaddr_in peer = peer_address(c.dialed.get());
    c.dialed = Fd();
    // Waits until the first close has arrived, so that the dialed end is surely the one that
    // closed first.
    read_to_end(c.accepted.get());
    c.accepted = Fd();

    EXPECT_EQ(socket_owner(own, peer), std::nullopt);
}

TEST(SocketOwner, OfAnotherUsersSocket)
{
    Fd ln = listen_on(test_port);
    ASSERT_TRUE(ln) << "port " << test_port << " is taken";
    OtherUser nobody([](int report) {
        Fd conn = connect_to(test_port);
        write(report, conn ? "c" : "x", 1);
        // Keeps the other user's end open until the test closes its own, so the socket still
        // exists when its owner is looked up.
        read_to_end(conn.get());
    });
    ASSERT_SWITCHED(nobody);
    ASSERT_EQ(nobody.next_report(), 'c');
    Fd accepted(accept(ln.get(), nullptr, nullptr));

    // Seen from the accepted end, the peer is the other user's socket, so its address goes first.
    EXPECT_EQ(socket_owner(peer_address(accepted.get()), own_address(accepted.get())), 65534u);
}

} // namespace
