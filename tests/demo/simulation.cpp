// The demo server's service under the simulated kernel; see simulation.h.
//
// What is checked after each turn: no request connection open past its time
// limit, whatever else came meanwhile; no answer's connection open past the
// limit from when it was opened, unless its line has gone out; no turn
// that accepts more than the room its bound left when it began (one where
// it left none); requests within the bound and at most two answer
// connections; the log's lines all accounted for (written, told as
// dropped, queued or still to be told); the log and each request within
// their bounds of memory; the turn's room as it was reserved, never grown.
// Where the calls are made: no answer connected after its deadline, each
// whole answer line to its rating's own user's listener, no answer's
// connection closed with nothing sent, no descriptor closed twice or waited
// for once closed, and no wait due at once turn after turn with nothing
// ready. Once the service is gone, no descriptor is left open.
#include "simulation.h"

#include "loop.h"
#include "simulated_kernel.h"
#include "turn.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

using std::chrono::milliseconds;

// The bytes that choose each event; once they are used up, every choice is
// the first.
class Choices {
  public:
    Choices(const uint8_t *bytes, size_t size) : bytes_(bytes), size_(size) {}
    size_t next(size_t n) { return used_ < size_ ? bytes_[used_++] % n : 0; }
    bool left() const { return used_ < size_; }

  private:
    const uint8_t *bytes_;
    size_t size_;
    size_t used_ = 0;
};

const char *const senders[] = {"alice", "bob", "carol"};

// A new client's request connection, in the listener's queue.
void connect_client(SimKernel &k, Choices &c)
{
    SimClient client;
    client.user = static_cast<uid_t>(1000 + c.next(3));
    client.port = static_cast<in_port_t>(40000 + k.clients.size());
    // All of one length, so that no rating cut short names another.
    std::string id = std::to_string(100000 + k.clients.size()).substr(1) + "z";
    switch (c.next(5)) {
    case 0:
    case 1:
        client.id = id;
        client.bytes = "N" + id + " " + senders[c.next(3)] + " bob " + (c.next(2) ? "10" : "0") +
                       (c.next(4) ? " true\n" : " false\n");
        break;
    case 2:
        client.bytes = "C" + id + " alice bob 10 true\n";
        break;
    case 3:
        client.id = id;
        client.bytes = "N" + id + " no line feed";
        break;
    default:
        break; // silent
    }
    client.arrived = c.next(2) ? client.bytes.size() : c.next(client.bytes.size() + 1);
    client.ends = c.next(3) == 0;
    client.resets = !client.ends && c.next(6) == 0;
    client.gone = c.next(6) == 0;
    k.clients.push_back(client);
    k.queued.push_back(k.clients.size() - 1);
}

// More of some client's bytes arrive, or its end does.
void client_sends(SimKernel &k, Choices &c)
{
    if (k.clients.empty())
        return;
    SimClient &client = k.clients[c.next(k.clients.size())];
    size_t left = client.bytes.size() - client.arrived;
    if (left > 0)
        client.arrived += 1 + c.next(left);
    else if (c.next(2))
        client.ends = true;
    else
        client.resets = true;
}

void change_listener(SimKernel &k, Choices &c)
{
    k.listening = c.next(4) != 0;
    k.listenerUser = static_cast<uid_t>(1000 + c.next(3));
    ++k.listenerCookie;
}

// The client of a delivered answer ends its connection.
void client_ends_answer(SimKernel &k)
{
    for (auto &[fd, d] : k.open)
        if (d.kind == SimDescriptor::answer && d.received.find('\n') != std::string::npos)
            d.endedByClient = true;
}

void next_event(SimKernel &k, Choices &c, milliseconds limit)
{
    switch (c.next(10)) {
    case 0:
    case 1:
        return connect_client(k, c);
    case 2:
    case 3:
        return client_sends(k, c);
    case 4:
        k.now += milliseconds(c.next(8) * limit.count() / 4 + c.next(3));
        return;
    case 5:
        return change_listener(k, c);
    case 6: {
        // A reader gone for good is rare: the log's count is checked only
        // until then.
        size_t reader = c.next(16);
        k.logBlocked = false;
        k.reader = reader < 6     ? static_cast<LogReader>(reader)
                   : reader == 15 ? LogReader::gone
                                  : LogReader::takes;
        return;
    }
    case 7:
        k.connecting = static_cast<Connecting>(c.next(4));
        k.sending = static_cast<Sending>(c.next(4));
        k.sendBlocked = false;
        return;
    case 8: {
        const int errors[] = {0, 0, EMFILE, ENOMEM, ECONNABORTED};
        k.acceptFails = errors[c.next(5)];
        // And one of the next turn's allocations may fail.
        k.allocationToFail = c.next(3) == 0 ? 1 + c.next(40) : 0;
        return;
    }
    default:
        return client_ends_answer(k);
    }
}

// What the log's reader has taken: its whole lines, and the lines its
// notices tell of.
struct Taken {
    uint64_t lines = 0;
    uint64_t told = 0;
};

Taken taken_from(const std::string &logged)
{
    Taken t;
    const std::string notice = " log lines dropped while the log was not taking them";
    size_t start = 0;
    for (size_t end; (end = logged.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = logged.substr(start, end - start);
        size_t at = line.find(notice);
        size_t number = line.rfind("txserver-demo: ", at);
        if (at != std::string::npos && number != std::string::npos &&
            at + notice.size() == end - start)
            t.told += std::stoull(line.substr(number + 15, at - number - 15));
        else
            ++t.lines;
    }
    return t;
}

void check_log(const SimKernel &k, const Log &log)
{
    if (log.gone || !k.broken.empty())
        return;
    Taken t = taken_from(k.logged);
    uint64_t untold = log.dropped;
    uint64_t queued = 0;
    for (const LogMark &mark : log.marks) {
        untold += mark.tells;
        queued += mark.tells == 0;
    }
    if (t.lines + t.told + untold + queued != log.lines)
        breaks("the log's count is off: " + std::to_string(log.lines) + " lines logged, " +
               std::to_string(t.lines) + " written, " + std::to_string(t.told) + " told, " +
               std::to_string(untold) + " untold and " + std::to_string(queued) + " queued");
    if (log.text.size() > (2u << 20))
        breaks("the log holds " + std::to_string(log.text.size()) + " bytes");
}

void check_turn(const SimKernel &k, const Service &s, size_t openAtStart)
{
    size_t room = openAtStart < s.bound ? s.bound - openAtStart : 1;
    if (k.acceptedThisTurn > room)
        breaks("a turn accepted " + std::to_string(k.acceptedThisTurn) + " with room for " +
               std::to_string(room));
    size_t requests = 0;
    size_t answers = 0;
    for (const auto &[fd, d] : k.open) {
        if (d.kind == SimDescriptor::request) {
            ++requests;
            if (k.now >= d.opened + s.limit)
                breaks("a request connection open past its time limit");
        }
        if (d.kind == SimDescriptor::answer) {
            ++answers;
            if (d.received.find('\n') == std::string::npos && k.now >= d.opened + s.limit)
                breaks("an answer's connection open past the limit from its opening");
        }
    }
    if (requests > s.bound)
        breaks(std::to_string(requests) + " request connections open, over the bound of " +
               std::to_string(s.bound));
    if (answers > 2)
        breaks(std::to_string(answers) + " answer connections open");
    for (const RequestConnection &r : s.requests)
        if (r.line.size() > max_line + 65536)
            breaks("a request holds " + std::to_string(r.line.size()) + " bytes");
    check_log(k, s.log);
}

// The room a turn's vectors had when reserved: a turn that needs more
// allocates, where a turn must need no memory of its own.
struct Room {
    size_t polled = 0;
    size_t woken = 0;
    size_t plan = 0;
};

Room room_of(const TurnRoom &room)
{
    return {room.polled.capacity(), room.woken.requests.capacity(), room.plan.capacity()};
}

void turn(SimKernel &k, Service &s, TurnRoom &room, const sigset_t &mask)
{
    Room reserved = room_of(room);
    size_t openAtStart =
        static_cast<size_t>(std::count_if(k.open.begin(), k.open.end(), [](const auto &d) {
            return d.second.kind == SimDescriptor::request;
        }));
    k.acceptedThisTurn = 0;
    // As the server's own loop does.
    fail_allocation(k.allocationToFail);
    try {
        serve_once(s, room, mask);
    } catch (const std::bad_alloc &) {
        log_line(s.log, "dropped: not enough memory to serve", k.now);
    }
    fail_allocation(0);
    k.allocationToFail = 0;
    check_turn(k, s, openAtStart);
    Room now = room_of(room);
    if (now.polled != reserved.polled || now.woken != reserved.woken || now.plan != reserved.plan)
        breaks("a turn needed more room than was reserved for the fullest one");
}

void run(SimKernel &k, Choices &c)
{
    sigset_t mask;
    sigemptyset(&mask);
    const rlim_t files[] = {8, 12, 40, RLIM_INFINITY};
    rlim_t openFiles = files[c.next(4)];
    Service s;
    s.limit = milliseconds(20 + 100 * c.next(20));
    k.diagnostics = c.next(4) != 0;
    s.ln = Descriptor(open_descriptor(SimDescriptor::listener));
    s.log.own = Descriptor(open_descriptor(SimDescriptor::log));
    s.log.fd = s.log.own.get();
    s.log.isFile = c.next(2) == 0;
    if (k.diagnostics) {
        s.lookupFd = Descriptor(open_descriptor(SimDescriptor::lookup));
        s.lookup = {s.lookupFd.get(), 0};
    }
    s.bound = connection_bound(openFiles, k.open.size() + 3);
    TurnRoom room;
    reserve_turn(room, s.bound);
    k.service = &s;
    for (int steps = 0; c.left() && steps < 4000 && k.broken.empty(); ++steps) {
        for (size_t events = 1 + c.next(3); events > 0; --events)
            next_event(k, c, s.limit);
        turn(k, s, room, mask);
    }
    // Then all comes that was to come, and every limit passes.
    k.allocationToFail = 0;
    k.reader = LogReader::takes;
    k.logBlocked = false;
    k.sendBlocked = false;
    k.acceptFails = 0;
    k.connecting = Connecting::atOnce;
    k.sending = Sending::all;
    for (SimClient &client : k.clients)
        client.arrived = client.bytes.size();
    for (int steps = 0; steps < 50 && k.broken.empty(); ++steps) {
        turn(k, s, room, mask);
        k.now += s.limit / 4;
    }
    k.service = nullptr;
}

} // namespace

std::string simulate(const uint8_t *bytes, size_t size)
{
    SimKernel &k = kernel();
    k = SimKernel();
    k.trace = std::getenv("TXSERVER_DEMO_SIMULATION_TRACE") != nullptr;
    Choices c(bytes, size);
    run(k, c);
    if (k.broken.empty() && !k.open.empty())
        breaks(std::to_string(k.open.size()) + " descriptors left open once the service has gone");
    return k.broken;
}
