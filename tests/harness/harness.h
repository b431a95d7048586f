// What the tests of both programs drive them with: descriptors, a private
// network, other users, programs started and timed, the client run with
// pipes, and terminals. One header for the harness, in sections by job;
// each section's definitions are in the source file its banner names.
#pragma once

#include "descriptor.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// ---- Descriptors ------------------------------------------------------------

// A file descriptor closed when it goes out of scope: the demo server's
// owner.
using Fd = Descriptor;

// ---- The private network and its sockets (network.cpp) ---------------------

// The fixed addresses the client speaks to, spelled here on purpose and not
// taken from the client: the tests stand for the other side of the wire, and
// a constant shared with the client would let a wrong one go unseen.
constexpr in_port_t request_port = 8000;
constexpr in_port_t reply_port = 9000;

// Moves the test process into a network namespace of its own with loopback
// up, so that tests run in parallel and never meet the host's ports: as root
// a network namespace, else one inside a user namespace. Where neither can
// be had it stays on the host and takes a lock, so that such test processes
// run one at a time, of whichever user. Call it before any thread is
// started.
struct Network {
    std::string how;      // which of the three it is
    std::string unusable; // why the tests cannot run on it, if they cannot
};
Network enter_private_network();

// 127.0.0.1:`port`.
sockaddr_in loopback_address(in_port_t port);

// Makes the TCP buffers of the test's own network small, at most 64 KiB a
// socket, so that a writer of a few hundred KiB is held in its write until
// the reader takes them. False where the test shares the machine's network
// or the sizes cannot be set.
bool use_small_socket_buffers();

#define ASSERT_SMALL_SOCKET_BUFFERS()                                                              \
    do {                                                                                           \
        if (!use_small_socket_buffers())                                                           \
            GTEST_SKIP() << "cannot make the socket buffers small here (no network of the "        \
                            "test's own)";                                                         \
    } while (0)

// A length of request that the socket buffers between the client and a
// server that does not read cannot hold: 1 MiB where they can be made small,
// and are, 16 MiB where they cannot.
size_t more_than_the_socket_buffers_hold();

// Whether something answers on port 8000 or 9000 before the test has set up
// anything there: on the host's loopback that is a real server, which a
// client run by the test must not reach.
bool real_server_answers();

// A listener on 127.0.0.1:`port`, which holds the port against anyone else
// while it lives; empty if the port is taken. Connections of earlier tests
// that still linger on the port do not stand in its way.
Fd listen_on(in_port_t port, std::optional<uid_t> owner = {});

// Connects `fd` to 127.0.0.1:`port`: as IPv4, or in the v4-mapped form if it
// is an IPv6 socket. Gives what connect gives.
int connect_loopback(int fd, in_port_t port);

// A connection to 127.0.0.1:`port`; empty if it is refused.
Fd connect_to(in_port_t port, std::optional<uid_t> owner = {});

// Writes all of `bytes`; false if the peer has gone.
bool send_all(int fd, const std::string &bytes);

// Reads until the end of the stream or a failure.
std::string read_to_end(int fd);

// The whole of the file at `path`, as far as it can be read: "" where it
// cannot be opened, what came before an error (a process that ended while
// its /proc file was read, say).
std::string read_file(const std::string &path);

// Skips a test that runs the client with no fake server where a real one
// answers.
#define ASSERT_NO_REAL_SERVER()                                                                    \
    do {                                                                                           \
        if (real_server_answers())                                                                 \
            GTEST_SKIP() << "port 8000 or 9000 answers on this machine's loopback: the client "    \
                            "would reach a real server";                                           \
    } while (0)

// ---- What a test leaves (reaper.cpp) ----------------------------------------

// Starts a process, outside the test's own tree, that once the test process
// has ended, however it ended, kills every process the test started (each
// carries a mark in its environment) and removes the test's temporary
// folder, which it makes and gives GoogleTest's TempDir(). To be called
// before any thread starts. False if it cannot be had.
bool start_reaper();

// ---- Other users (users.cpp) ------------------------------------------------

// Users other than the test's own, for sockets and programs that stand for
// other users' programs: the transaction server's, a forger's, the client's.
constexpr uid_t server_user = 64001;
constexpr uid_t forger_user = 64002;
constexpr uid_t client_user = 64003;

// Whether this test process may make sockets that belong to other users.
bool can_act_as_others();

// A TCP socket of `family` that belongs to `owner`, as if that user's program
// had made it: the kernel takes a socket's owner from the file-system user of
// the thread that makes it. Owned by the test's user if `owner` is not set;
// empty if it cannot be made.
Fd socket_of(std::optional<uid_t> owner, int family = AF_INET);

// Accepts a connection on `ln` as `owner`'s program would, so that the
// accepted socket belongs to that user; as the test's user if it is not set.
Fd accept_as(int ln, std::optional<uid_t> owner);

// A user namespace that maps only the users in `users` (and their groups)
// to themselves, for a child to enter (ChildSetup::userNamespace); every
// other user is unmapped there. Empty where none can be made here.
Fd user_namespace(const std::vector<uid_t> &users);

// A child process running as the user nobody (uid and gid 65534), where the
// test process may switch users. It runs `body` with the write end of a pipe
// on which it can report to the test, then ends.
class OtherUser {
  public:
    explicit OtherUser(const std::function<void(int report)> &body);
    ~OtherUser();
    OtherUser(const OtherUser &) = delete;
    OtherUser &operator=(const OtherUser &) = delete;

    // False if the child could not switch users and ran nothing.
    [[nodiscard]] bool switched() const { return switched_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // The next byte the child reports; 0 if it ends or none comes in time.
    char next_report();

  private:
    pid_t pid_ = -1;
    Fd reports_;
    bool switched_ = false;
};

// Reports `byte` to the test from an OtherUser's body; false if the test has
// gone.
bool send_report(int report, char byte);

// Skips the test when it cannot make sockets of other users here.
#define ASSERT_CAN_ACT_AS_OTHERS()                                                                 \
    do {                                                                                           \
        if (!can_act_as_others())                                                                  \
            GTEST_SKIP() << "cannot act as another user here (not root, or a user namespace "      \
                            "that maps one uid only)";                                             \
    } while (0)

// Skips the test when users cannot be switched here.
#define ASSERT_SWITCHED(user)                                                                      \
    do {                                                                                           \
        if (!(user).switched())                                                                    \
            GTEST_SKIP() << "cannot switch to another user here (not root, or a user "             \
                            "namespace that maps one uid only)";                                   \
    } while (0)

// ---- Programs, and the client run with pipes (process.cpp) ------------------

// The fields of /proc/<pid>/stat after the program's name, which ends with
// the last parenthesis: its state first, then its parent; "" where there
// is no such process.
std::string process_fields(pid_t pid);

// The state letter of process `pid`, as ps shows it: 'R', 'S', 'T' (stopped
// by a signal), 't' (by a tracer), 'Z' (ended, not yet waited for); 0 where
// there is none.
char process_state(pid_t pid);

// Whether process `pid` is stopped by a stop signal (not by a tracer).
bool stopped(pid_t pid);

// Whether process `pid` runs: it exists and has not ended (a process that
// has ended stays until its parent, or init, waits for it).
bool running(pid_t pid);

// Stops process `pid` and waits until the stop has taken effect, which it
// does once the process next runs; false if it has not in time.
bool stop_and_wait(pid_t pid);

// How much slower than a quiet machine's this stage runs: the number in
// TXCLIENT_TEST_TIME_FACTOR, which the slower stages set (the sanitizers,
// emulation), or 1. Read once.
double time_factor();

// Every bound on time in the tests, in one place: `promise` times the
// stage's factor. A test states as `promise` what a correct program takes at
// the most on a busy machine, well under what a program that waits ten
// times too long would take.
std::chrono::milliseconds within(std::chrono::milliseconds promise);

// Long enough for any correct run on a slow, loaded machine; it only stops a
// program that hangs from hanging the whole suite, and is no verdict.
std::chrono::milliseconds hang_guard();

// The programs the tests drive are those of the build the tests were built
// in, or those of the build whose folder TXCLIENT_TEST_BUILD names: the
// same sources built for another architecture. Where
// TXCLIENT_TEST_EMULATOR names a program, as qemu-aarch64-static, they run
// through it.

// The path of a file the build makes, by its path in the build's folder, as
// "txclient" or "tests/libfailing-allocator.so"; the folder itself for "".
std::string built(const std::string &file);

// The command that runs the built program `file`: the emulator, if one is
// set, then the program's path.
std::vector<std::string> program_command(const std::string &file);

// Why ClientSetup::withoutOwnerLookup cannot take the owner lookup from the
// client under test, or null where it can: not where it is an i386
// program, whose C library makes its sockets through socketcall, with the
// arguments in memory where the filter cannot read them, nor where the
// tests know no filter for the architecture they run on.
const char *owner_lookup_cannot_be_taken();

// Whether the programs run under user-mode emulation, which passes their
// system calls to this machine's kernel but not all of them: it makes no
// socket of the kernel's socket diagnostics, and a tracer sees the
// emulator's calls, not the program's.
bool emulated();

#define ASSERT_NOT_EMULATED(why)                                                                   \
    do {                                                                                           \
        if (emulated())                                                                            \
            GTEST_SKIP() << "under user-mode emulation " why;                                      \
    } while (0)

// The tracer that the tests run the client under, to fail, delay or count
// its system calls.
inline const char *const strace = "/usr/bin/strace";

// Why the client cannot be run under strace with its calls failed or
// delayed here, or null where it can.
const char *client_cannot_be_traced();

#define ASSERT_TRACEABLE()                                                                         \
    do {                                                                                           \
        if (const char *why = client_cannot_be_traced())                                           \
            GTEST_SKIP() << why;                                                                   \
    } while (0)

// Skips a test that limits a program's address space under emulation,
// where the emulator's own reservations count against the limit.
#define ASSERT_ADDRESS_SPACE_ITS_OWN()                                                             \
    ASSERT_NOT_EMULATED("the emulator's own reservations count against the address-space limit")

// Skips a test of the reply check's refusals under emulation, where the
// client cannot ask the kernel's socket diagnostics and so takes every reply.
#define ASSERT_OWNERS_SEEN()                                                                       \
    ASSERT_NOT_EMULATED("the client cannot ask the kernel's socket diagnostics and takes every "   \
                        "reply")

// The machine's uptime a test runs a program at: as it is, or as if the
// monotonic clock read `uptime`. Past 24.8 days its milliseconds no longer
// fit in 32 bits, past 68 years its seconds.
struct Uptime {
    const char *name = "";
    std::chrono::seconds uptime{0}; // the machine's own where 0
};
inline const Uptime uptimes[] = {{"at_the_machines_uptime"},
                                 {"past_24_8_days_of_uptime", std::chrono::seconds(2200000)},
                                 {"past_68_years_of_uptime", std::chrono::seconds(2147500000)}};

// What makes the monotonic and boot clocks of a time namespace read
// `uptime` from now on, as /proc/self/timens_offsets takes it; empty where
// the uptime is the machine's own. Made before a fork, as the child may
// only make system calls.
std::string uptime_offsets(const Uptime &uptime);

// Called in a child between fork and exec, with what uptime_offsets made:
// the child and the program it runs see their clocks moved, in a time
// namespace of their own, if the offsets are not empty. False if that
// cannot be had.
bool run_at_uptime(const std::string &offsets);

// Whether programs can be run at another uptime here, as Linux has time
// namespaces from 5.6 on.
bool uptime_can_be_moved();

#define ASSERT_AT_UPTIME(at)                                                                       \
    do {                                                                                           \
        if ((at).uptime.count() != 0 && !uptime_can_be_moved())                                    \
            GTEST_SKIP() << "cannot move the clocks here (no time namespace)";                     \
    } while (0)

// Called in a child between fork and exec: it is killed when the test
// process that started it ends, however that ends, so that nothing outlives
// a test. Ends the child at once if `parent` has already gone. A change of
// user cancels this, so it comes after one.
void die_with(pid_t parent);

// "<what>: <the system's text for errno>".
std::string system_error(const char *what);

void set_nonblocking(int fd);

// The exit status of a program that could not set up what it was asked to,
// such as a mount namespace.
constexpr int setup_failed = 125;

// How to start a program for a test.
// What a program starts with besides its command and its streams: set up
// in its own process, between fork and exec.
struct ChildSetup {
    rlim_t openFiles = RLIM_INFINITY;    // limit on its open files
    bool openFilesSoftOnly = false;      // that limit the soft one only, the hard one as it was
    rlim_t addressSpace = RLIM_INFINITY; // limit on its memory, in bytes
    rlim_t stack = RLIM_INFINITY;        // limit on its stack, in bytes
    rlim_t fileSize = RLIM_INFINITY;     // soft limit on the files it writes, in bytes
    bool nonBlocking = false;            // its three streams non-blocking
    bool closedStdin = false;            // started with standard input closed
    bool closedStdout = false;           // with standard output closed
    bool closedStderr = false;           // with standard error closed
    bool withoutDevNull = false;         // in a mount namespace whose /dev is empty
    bool withoutOwnerLookup = false;     // where no netlink socket can be made (see
                                         // owner_lookup_cannot_be_taken), as without
                                         // the kernel's socket diagnostics
    Uptime uptime;                       // the uptime its clocks read
    int userNamespace = -1;              // entered first, if set (see user_namespace)
    std::optional<uid_t> user;           // run as this user (and its group)
    std::vector<int> blocked;            // signals it starts with blocked
};

struct Spawn {
    std::vector<std::string> argv; // the program's path first
    std::vector<std::string> env;  // set in its environment, besides the test's own
    int in = -1;                   // its standard streams: the test's own where -1
    int out = -1;
    int err = -1;
    ChildSetup child;
};

// Starts a program as `how` says, in a process group of its own that dies
// with the test; gives its process id, or -1. Every other descriptor of the
// test closes in the program. It is started from a descriptor of its binary
// opened by the test, so that a child that has switched users need not
// reach the binary's folder. All the child needs is made before the fork:
// between fork and exec, the child only makes system calls, as is safe in
// a process that may have threads.
pid_t spawn(const Spawn &how);

// Waits for the child `pid` to end and gives its wait status; a child that
// has not ended within `limit` is killed, with its process group.
int wait_or_kill(pid_t pid, std::chrono::milliseconds limit);

// Runs a program with its standard streams on /dev/null and gives its wait
// status: 0 if it ended with status 0.
int run_quietly(const std::vector<std::string> &argv);

struct ClientSetup {
    std::string input;              // written to standard input, then closed
    std::vector<size_t> chunkSizes; // written in chunks this long, each read before the next
    int stdinFd = -1;               // used as standard input instead, if set
    ChildSetup child; // its limits, user and the rest; non-blocking streams on the smallest pipes
    std::vector<std::string> wrapper; // a program that runs the client, given its path last
    std::vector<std::string> env;     // set in its environment, besides the test's own
    std::chrono::milliseconds timeLimit = hang_guard(); // then it is killed
    std::function<void(pid_t)> started; // called with the client's process id once it runs
    std::function<void(const std::string &)> onErr; // called with its standard error so far
                                                    // each time more of it has come
};

struct ClientRun {
    int status = -1; // as waitpid gives it: 0 is a normal exit with status 0
    std::string out;
    std::string err;
    std::chrono::microseconds cpu{}; // the processor time it used, in user and system mode
};

// Runs txclient to its end with pipes for its three streams. A client that
// has not ended after a generous time is killed, and the test fails.
ClientRun run_client(const ClientSetup &setup);
ClientRun run_client(const std::string &input);

// What the client prints on standard error up to the first letter question,
// and each letter question and hint.
inline const std::string line_prompts =
    "Create your transaction: \nID of transaction:\nSender:\nReceiver:\nAmount:\n";
inline const std::string fake_question = "Is it fake?(Y/N):\n";
inline const std::string fake_hint = "type Y or N:\n";
inline const std::string operation_question =
    "What do you want to do with it? creantTrans or Rate?(C/R):\n";
inline const std::string operation_hint = "type C or R:\n";

// The four line answers of the tests' usual transaction, and the whole
// input of its rating and of its create.
inline const std::string fields = "7\nalice\nbob\n10\n";
inline const std::string rate_input = fields + "N\nR\n";
inline const std::string create_input = fields + "N\nC\n";

// `text`, `times` times over.
inline std::string repeated(const std::string &text, size_t times)
{
    std::string all;
    for (size_t i = 0; i < times; ++i)
        all += text;
    return all;
}

// The standard error of a dialogue with four line answers, after which the
// fake question is rejected `fakeRejected` times and the operation question
// `operationRejected` times before an accepted answer.
std::string dialogue_prompts(int fakeRejected = 0, int operationRejected = 0);

// ---- Terminals (terminal.cpp) -----------------------------------------------

// A program on a pseudo-terminal of its own: line by line, with Ctrl-C,
// Ctrl-D and Ctrl-Z as usual but without echo, so that the screen shows only what the
// program writes. In the background it runs in a process group other than
// the terminal's, with SIGTTIN ignored, so that its reads fail with EIO.
class TerminalSession {
  public:
    // Where `noMinimum`, the terminal is set as `stty -icanon min 0 time 0`
    // leaves it: a read returns at once, with nothing where nothing was
    // typed.
    explicit TerminalSession(const std::vector<std::string> &argv, bool background = false,
                             const Uptime &uptime = {}, bool noMinimum = false);
    ~TerminalSession();
    TerminalSession(const TerminalSession &) = delete;
    TerminalSession &operator=(const TerminalSession &) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    // The program's process id, which is also its session's.
    [[nodiscard]] pid_t pid() const { return pid_; }
    void type(const std::string &keys);

    // Reads the screen until it shows `text` after what was shown before;
    // false if the program ends first or the text does not come in time.
    bool wait_for(const std::string &text);

    // Reads the screen until the program has closed the terminal and gives
    // its wait status; a program that does not end in time is killed.
    int finish();

    const std::string &screen() const { return screen_; }

    // Closes the terminal, as when its window is closed: the kernel hangs
    // it up, and the program is left to end by itself.
    void hang_up() { master_ = Fd(); }

  private:
    bool read_some();

    pid_t pid_ = -1;
    Fd master_;
    std::string screen_;
    size_t seen_ = 0;
};

// ---- Processor time ---------------------------------------------------------

// The processor time `pid` has used, in user and system mode; -1 ms if it
// cannot be read.
std::chrono::milliseconds cpu_time(pid_t pid);

// Expects `pid` to be idle: a tenth of a window of the processor's time at
// the most, where a process that spins takes all it is given, a third or
// more of it even on a machine with two busy processes per processor.
void expect_idle(pid_t pid);

// ---- Seeded explorers --------------------------------------------------------

// The seed of an explorer's run: TXCLIENT_TEST_SEED where it is set, which
// replays a run that failed, else a new one.
inline uint64_t explorer_seed()
{
    if (const char *seed = std::getenv("TXCLIENT_TEST_SEED"))
        return std::strtoull(seed, nullptr, 10);
    return std::random_device{}();
}

// ---- Table cases ------------------------------------------------------------

// A table case shows by its name in messages. GoogleTest prints a value
// with the operator<< it finds beside the value's type, so each test file
// brings this one into its own namespace with `using ::operator<<;`.
template <class Case, class = decltype(std::declval<Case>().name)>
std::ostream &operator<<(std::ostream &os, const Case &c)
{
    return os << c.name;
}

// Names a table's cases after their `name`, for INSTANTIATE_TEST_SUITE_P.
struct CaseName {
    template <class Info> std::string operator()(const Info &info) const { return info.param.name; }
};
