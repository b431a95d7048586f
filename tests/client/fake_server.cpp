// The fake transaction server; see fake_server.h.
#include "fake_server.h"
#include "harness.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// Sends the reply on a connection to the reply port and closes it. Gives
// what the client sent back.
std::string send_reply(Fd con, const std::string &reply)
{
    send_all(con.get(), reply);
    // Waiting for the client to close first leaves the client's end of the
    // reply connection lingering, as a real server would; a reply without a
    // line feed is only complete once this end closes.
    if (reply.find('\n') == std::string::npos)
        return "";
    return read_to_end(con.get());
}

// Connects to the reply port as `owner`, as a server would, trying again
// for a while where the connection is refused. A listener that is there can
// still refuse: the kernel lets a socket bound to no device take the source
// port of a live connection to the same port from a socket bound to the
// loopback device, and the reply's first packet then meets that
// connection's end, which answers with a reset. Forgers that connect as
// fast as they can, bound to the device, make that happen now and then.
Fd dial_reply_port(std::optional<uid_t> owner)
{
    auto deadline = std::chrono::steady_clock::now() + within(std::chrono::seconds(2));
    for (;;) {
        Fd sock = socket_of(owner);
        if (!sock)
            return sock;
        if (connect_loopback(sock.get(), reply_port) == 0)
            return sock;
        if (errno != ECONNREFUSED || std::chrono::steady_clock::now() > deadline)
            return Fd();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

void PrintTo(ReplyTime time, std::ostream *os)
{
    *os << (time == ReplyTime::never       ? "never"
            : time == ReplyTime::atOnce    ? "at once"
            : time == ReplyTime::afterLine ? "after the line"
                                           : "after close");
}

FakeServer::FakeServer(ServerSetup setup)
    : setup_(std::move(setup)), listener_(listen_on(request_port, setup_.listenerOwner))
{
    int stopPipe[2];
    int seconds = 10;
    if (listener_ && setup_.deferAccept &&
        setsockopt(listener_.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) < 0)
        listener_ = Fd();
    if (!listener_ || pipe2(stopPipe, O_CLOEXEC) < 0) {
        listener_ = Fd();
        return;
    }
    stopRead_ = Fd(stopPipe[0]);
    stopWrite_ = Fd(stopPipe[1]);
    thread_ = std::thread(&FakeServer::serve, this);
}

FakeServer::~FakeServer()
{
    stop();
}

std::vector<Request> FakeServer::stop()
{
    if (thread_.joinable()) {
        stopWrite_ = Fd();
        thread_.join();
    }
    return requests_;
}

void FakeServer::serve()
{
    std::optional<uid_t> owner = setup_.acceptOwner ? setup_.acceptOwner : setup_.listenerOwner;
    for (;;) {
        pollfd fds[] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        if (fds[0].revents & POLLIN) {
            if (setup_.beforeAccept)
                setup_.beforeAccept();
            Fd conn = accept_as(listener_.get(), owner);
            if (conn && setup_.afterAccept)
                setup_.afterAccept();
            if (setup_.oneShot) {
                listener_ = Fd();
                requests_.push_back(serve_one(std::move(conn)));
                poll(&fds[1], 1, -1);
                return;
            }
            requests_.push_back(serve_one(std::move(conn)));
            continue;
        }
        // Told to stop: every client that connected has ended by now, so what
        // is still in the backlog is complete and is served before leaving.
        set_nonblocking(listener_.get());
        for (Fd conn; (conn = accept_as(listener_.get(), owner));)
            requests_.push_back(serve_one(std::move(conn)));
        return;
    }
}

Request FakeServer::serve_one(Fd conn) const
{
    Request request;
    // The end of the stream reaches the client before the reset that closing
    // unread data sends, so a later write fails with EPIPE, which is the
    // error that raises SIGPIPE.
    if (setup_.closeAtOnce) {
        shutdown(conn.get(), SHUT_WR);
        return request;
    }
    // Closed unread once the request has begun to come: a reset, with no
    // end of the stream before it.
    if (setup_.closeUnread) {
        pollfd begun{conn.get(), POLLIN, 0};
        poll(&begun, 1, static_cast<int>(hang_guard().count()));
        return request;
    }
    Fd reply;
    bool replyDue = setup_.replyTime != ReplyTime::never;
    auto connect_back = [&] {
        replyDue = false;
        if (request.bytes[0] != 'N')
            return;
        if (setup_.beforeReply)
            setup_.beforeReply();
        reply = dial_reply_port(setup_.replyOwner);
        if (!reply)
            request.replyError = system_error("connect to the reply port");
    };
    char buffer[65536];
    for (;;) {
        ssize_t n = read(conn.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            request.closedByClient = n == 0;
            break;
        }
        if (request.bytes.empty() && !setup_.earlyReply.empty()) {
            Fd early = connect_to(reply_port, setup_.replyOwner);
            if (!early)
                request.earlyError = system_error("connect to the reply port early");
            send_all(early.get(), setup_.earlyReply);
        }
        request.bytes.append(buffer, static_cast<size_t>(n));
        if (setup_.onReceived)
            setup_.onReceived(request.bytes.size());
        if (replyDue && setup_.replyTime == ReplyTime::atOnce)
            connect_back();
        if (replyDue && setup_.replyTime == ReplyTime::afterLine &&
            request.bytes.find('\n') != std::string::npos) {
            connect_back();
            if (reply)
                request.replyReceived = send_reply(Fd(reply.release()), setup_.reply);
        }
    }
    if (setup_.afterClosing) {
        sockaddr_in client{};
        socklen_t size = sizeof client;
        getpeername(conn.get(), reinterpret_cast<sockaddr *>(&client), &size);
        close(conn.release());
        setup_.afterClosing(ntohs(client.sin_port));
    }
    if (replyDue && !request.bytes.empty())
        connect_back();
    if (reply && setup_.beforeSending)
        setup_.beforeSending();
    if (reply)
        request.replyReceived = send_reply(std::move(reply), setup_.reply);
    return request;
}
