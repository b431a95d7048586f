// A fake transaction server for the client's tests: it takes request lines
// on 127.0.0.1:8000, records them, and answers ratings on 127.0.0.1:9000 as
// each test's setup says.
#pragma once

#include "harness.h"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

// When the fake server connects back to 127.0.0.1:9000 after a rating
// request. It sends the reply once it has read the whole request.
enum class ReplyTime {
    never,
    atOnce,     // as soon as the first bytes of the request arrive
    afterClose, // once the client has closed the request connection
    afterLine,  // once the line feed has come, sending the reply at once
};

void PrintTo(ReplyTime time, std::ostream *os);

struct ServerSetup {
    ReplyTime replyTime = ReplyTime::never;
    std::string reply;        // sent on the reply connection, which is then closed
    std::string earlyReply;   // if set, also sent at once on a connection back made as the request
                              // starts to arrive, before its line feed
    bool closeAtOnce = false; // end and close each request connection unread
    bool closeUnread = false; // close each request connection unread once it has begun
    std::function<void()> beforeReply;      // called before connecting back, if set
    std::function<void()> beforeSending;    // called once connected back, before the reply
    std::function<void(size_t)> onReceived; // called with the request's size after each read
    std::function<void()> beforeAccept;     // called once a request connection waits to be accepted
    std::function<void()> afterAccept;      // called once a request connection is accepted
    std::optional<uid_t> listenerOwner;     // the owner of the listener on port 8000, which accepts
    std::optional<uid_t>
        acceptOwner; // the owner of the connections it accepts, if not the listener's
    std::optional<uid_t> replyOwner; // the owner of the socket that connects back
    bool deferAccept = false;        // the listener takes connections only once data has come
    bool oneShot = false;            // the listener closes once it has accepted one connection
    // If set, the request connection is closed once the request has come,
    // before the server connects back, and this is called with the client's
    // port on it meanwhile.
    std::function<void(in_port_t)> afterClosing;
};

struct Request {
    std::string bytes;           // everything the client sent
    bool closedByClient = false; // the stream ended with the client's close
    std::string replyError;      // why the reply could not be delivered, if it could not
    std::string replyReceived;   // what the client sent back on the reply connection
    std::string earlyError;      // why the early reply could not be delivered, if it could not
};

// A transaction server on 127.0.0.1:8000 that serves connections one after
// another on a thread of its own and records them.
class FakeServer {
  public:
    explicit FakeServer(ServerSetup setup = {});
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    // False if port 8000 was taken.
    [[nodiscard]] bool listening() const { return static_cast<bool>(listener_); }
    // Its listener on port 8000.
    [[nodiscard]] int listener() const { return listener_.get(); }

    // Serves the connections still waiting, stops, and gives every request.
    std::vector<Request> stop();

  private:
    void serve();
    Request serve_one(Fd conn) const;

    ServerSetup setup_;
    Fd listener_;
    Fd stopRead_;
    Fd stopWrite_;
    std::vector<Request> requests_;
    std::thread thread_;
};

// Skips the test when its fake server could not take port 8000.
#define ASSERT_LISTENING(server)                                                                   \
    do {                                                                                           \
        if (!(server).listening())                                                                 \
            GTEST_SKIP() << "port 8000 is taken on this machine's loopback";                       \
    } while (0)
