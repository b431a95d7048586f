// The harness's programs, and the client run with pipes; see harness.h.
#include "harness.h"

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// The architecture a filter sees this machine's system calls as, for those
// Debian releases on; 0 where the tests do not know it.
#if defined(__x86_64__)
constexpr __u32 native_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr __u32 native_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr __u32 native_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && !defined(__ARMEB__)
// Big-endian ARM and big-endian 64-bit PowerPC have audit values of their own, so both fall
// through to 0 here.
constexpr __u32 native_arch = AUDIT_ARCH_ARM;
#elif defined(__s390x__)
constexpr __u32 native_arch = AUDIT_ARCH_S390X;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr __u32 native_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr __u32 native_arch = AUDIT_ARCH_RISCV64;
#else
// With 0, netlink_refusal gives an empty program and owner_lookup_cannot_be_taken gives a reason,
// so a test can skip instead of running unfiltered.
constexpr __u32 native_arch = 0;
#endif

// The arguments as exec takes them, ending in a null pointer.
std::vector<char *> argv_of(const std::vector<std::string> &args)
{
    // The extra slot stays null and ends the list. The other slots borrow the strings' own
    // storage, so `args` must outlive the result and stay unchanged.
    std::vector<char *> argv(args.size() + 1, nullptr);
    std::transform(args.begin(), args.end(), argv.begin(),
                   [](const std::string &arg) { return const_cast<char *>(arg.c_str()); });
    return argv;
}

// The system-call filter that makes every attempt to make a netlink socket
// fail with EAFNOSUPPORT, as on a system without them. It knows the socket
// call of x86-64 and of the machine the tests are built for; empty where it
// cannot be made.
std::vector<sock_filter> netlink_refusal()
{
    if (native_arch == 0)
        return {};
    // One block of seven instructions for one architecture and call number. A jump counts from the
    // instruction after it, so each mismatch lands just past the block: from index 1, 1 + 1 + 5 =
    // 7; from index 3, 3 + 1 + 3 = 7; from index 5, 5 + 1 + 1 = 7. Adding an instruction means
    // counting all three again.
    auto refuse_on = [](__u32 arch, __u32 call) {
        // The architecture is compared before the call number, since the same number means
        // different calls on different architectures.
        return std::vector<sock_filter>{
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 5),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        };
    };
    std::vector<sock_filter> program;
    // On x86-64 both pairs are the same; the second block is then redundant but harmless, as the
    // first has already returned for every call it would refuse.
    for (auto [arch, call] :
         {std::pair<__u32, __u32>{AUDIT_ARCH_X86_64, 41}, {native_arch, __NR_socket}}) {
        std::vector<sock_filter> rule = refuse_on(arch, call);
        program.insert(program.end(), rule.begin(), rule.end());
    }
    // Every mismatch in the last block jumps here. The kernel does not accept a filter that can
    // run off its end.
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

// What a spawned child sets up besides its streams, made before the fork.
struct ChildPlan {
    // These point into strings that spawn holds, the caller's arguments and its own copy of the
    // environment, which must live until exec.
    std::vector<char *> argv;
    std::vector<char *> envp;
    std::string offsets;             // for its time namespace, if not empty
    std::vector<sock_filter> filter; // installed if not empty
    sigset_t blocked{};
};

// Sets the soft and the hard limit alike, so an unprivileged program cannot raise it again.
// RLIM_INFINITY means leave the inherited limit alone.
void set_limit(int resource, rlim_t value)
{
    if (value == RLIM_INFINITY)
        return;
    rlimit limit{value, value};
    setrlimit(resource, &limit);
}

// In the child between fork and exec, with system calls only: what `child`
// asks. False if it cannot be had.
bool set_up_child(const ChildSetup &child, const ChildPlan &plan)
{
    // The soft-only case keeps the inherited hard limit, so the client may still raise its own
    // limit up to it.
    rlimit files{};
    if (child.openFilesSoftOnly && getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = child.openFiles;
        setrlimit(RLIMIT_NOFILE, &files);
    } else {
        set_limit(RLIMIT_NOFILE, child.openFiles);
    }
    set_limit(RLIMIT_AS, child.addressSpace);
    set_limit(RLIMIT_STACK, child.stack);
    // Only the soft limit changes here as well; the hard one is written back as it was read.
    rlimit fileSize{};
    if (child.fileSize != RLIM_INFINITY && getrlimit(RLIMIT_FSIZE, &fileSize) == 0) {
        fileSize.rlim_cur = child.fileSize;
        setrlimit(RLIMIT_FSIZE, &fileSize);
    }
    // Must come before the closes below, while all three descriptors are still open. The flag
    // belongs to the open file description, so it survives exec and holds for every duplicate of
    // the descriptor.
    if (child.nonBlocking) {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            set_nonblocking(fd);
    }
    // Closed only now, after spawn has put the streams in place, so the program starts with the
    // number free and its next open may be given it.
    if (child.closedStdin)
        close(STDIN_FILENO);
    if (child.closedStdout)
        close(STDOUT_FILENO);
    if (child.closedStderr)
        close(STDERR_FILENO);
    // The mounts are made private before the tmpfs goes on, or it could spread to the namespace
    // the child came from. The empty tmpfs then hides all of /dev, /dev/null with it.
    if (child.withoutDevNull && (unshare(CLONE_NEWNS) < 0 ||
                                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
                                 mount("tmpfs", "/dev", "tmpfs", 0, nullptr) < 0))
        return false;
    if (child.withoutOwnerLookup) {
        // An empty program means that the architecture is unknown, and counts as failure. An
        // unprivileged process may install a filter only after PR_SET_NO_NEW_PRIVS; both settings
        // last through exec.
        sock_fprog filter{static_cast<unsigned short>(plan.filter.size()),
                          const_cast<sock_filter *>(plan.filter.data())};
        if (plan.filter.empty() || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) < 0)
            return false;
    }
    // Namespaces need privileges, so this and the step after it come before the change of user at
    // the end.
    if (!run_at_uptime(plan.offsets))
        return false;
    if (child.userNamespace >= 0 && setns(child.userNamespace, CLONE_NEWUSER) < 0)
        return false;
    if (sigprocmask(SIG_BLOCK, &plan.blocked, nullptr) < 0)
        return false;
    // The user changes last: after setuid the child could no longer drop its groups or change its
    // group. The one number serves as both user and group.
    return !child.user ||
           (setgroups(0, nullptr) == 0 && setgid(*child.user) == 0 && setuid(*child.user) == 0);
}

// Whether the client has read everything written to its standard input so
// far, or has had long enough to.
bool drained(int in, std::chrono::steady_clock::time_point pauseEnd)
{
    // FIONREAD on the pipe's write end counts the bytes not yet read. Where it fails, the pause
    // simply ends.
    int queued = 0;
    return ioctl(in, FIONREAD, &queued) < 0 || queued == 0 ||
           std::chrono::steady_clock::now() >= pauseEnd;
}

// Feeds the setup's input to `in`, chunk by chunk, and collects `out` and
// `err` until both have ended and the input is written or refused. Gives false if that takes longer
// than the setup's time limit.
bool exchange(const ClientSetup &setup, Fd in, int out, int err, ClientRun &run)
{
    auto deadline = std::chrono::steady_clock::now() + setup.timeLimit;
    std::string_view input = setup.input;
    // With no input the pipe closes at once, and the client reads end of file.
    if (input.empty())
        in = Fd();
    // A blocking write to a full pipe would stop this loop from reading the client's output, and
    // the two could wait for each other for ever.
    if (in)
        set_nonblocking(in.get());
    size_t chunks = 0;
    // Once the listed sizes are used up, the rest goes as one chunk: 10 bytes with sizes 3 and 2
    // are sent as 3, 2 and 5. It sees `input` by reference, so size() is what remains at that
    // moment.
    auto next_chunk = [&] {
        return chunks < setup.chunkSizes.size() ? setup.chunkSizes[chunks++] : input.size();
    };
    size_t chunk = next_chunk();
    bool pausing = false;
    auto pauseEnd = deadline;
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen || in) {
        if (pausing && drained(in.get(), pauseEnd)) {
            pausing = false;
            chunk = next_chunk();
        }
        // poll skips a negative descriptor, so ended streams, and the input during a pause, cause
        // no wakeups. The events found start at 0, so after an interrupted poll the code below
        // does nothing.
        pollfd fds[] = {{outOpen ? out : -1, POLLIN, 0},
                        {errOpen ? err : -1, POLLIN, 0},
                        {in && !pausing ? in.get() : -1, POLLOUT, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // No event tells that the client has emptied the pipe, so during a pause the loop wakes
        // each millisecond to ask drained.
        if (poll(fds, 3, pausing ? 1 : static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            // A hangup is read too: output may still be queued, and only a read of 0 bytes shows
            // the end.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
                if (i == 1 && setup.onErr)
                    setup.onErr(run.err);
            } else if (n == 0 || errno != EINTR)
                (i == 0 ? outOpen : errOpen) = false;
        }
        // An error here means that the reader has closed its end. The write then fails with EPIPE,
        // which closes the input below; main ignores SIGPIPE, so the test survives it.
        if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
            ssize_t n = write(in.get(), input.data(), std::min(chunk, input.size()));
            if (n > 0) {
                // A short write leaves the rest of the chunk for the next round, without a pause
                // between.
                input.remove_prefix(static_cast<size_t>(n));
                chunk -= static_cast<size_t>(n);
            }
            if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                in = Fd();
            } else if (chunk == 0) {
                pausing = true;
                // The next chunk waits until the client has read this one, so that it arrives as a
                // separate read, but for 20 ms at most, as a client may not be reading at all.
                pauseEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            }
        }
    }
    return true;
}

} // namespace

// Read once and kept for the whole process. It can only lengthen limits: "2.5" gives 2.5, while
// "0.5" and text that is no number give 1.
double time_factor()
{
    static const double factor = [] {
        const char *text = std::getenv("TXCLIENT_TEST_TIME_FACTOR");
        double value = text ? std::strtod(text, nullptr) : 1;
        return value >= 1 ? value : 1;
    }();
    return factor;
}

std::chrono::milliseconds within(std::chrono::milliseconds promise)
{
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        static_cast<double>(promise.count()) * time_factor()));
}

std::chrono::milliseconds hang_guard()
{
    return within(std::chrono::seconds(30));
}

// The environment's folder wins over the compiled-in one, and an empty value counts as unset. An
// empty `file` gives the folder itself, without a slash.
std::string built(const std::string &file)
{
    const char *folder = std::getenv("TXCLIENT_TEST_BUILD");
    std::string path = folder && *folder ? folder : TXCLIENT_BUILD_DIR;
    return file.empty() ? path : path + "/" + file;
}

// Gives null where the lookup can be taken, else the reason. A binary that cannot be read is not
// taken for an i386 one.
const char *owner_lookup_cannot_be_taken()
{
    if (native_arch == 0)
        return "the tests know no system-call filter for this machine's architecture";
    Fd binary(open(built("txclient").c_str(), O_RDONLY | O_CLOEXEC));
    // The machine's field sits at the same place in 32- and 64-bit headers.
    Elf32_Ehdr header{};
    if (binary && read(binary.get(), &header, sizeof header) == sizeof header &&
        header.e_machine == EM_386)
        return "the owner lookup cannot be taken from an i386 client: it makes its sockets "
               "through socketcall, whose arguments a filter cannot read";
    return nullptr;
}

bool emulated()
{
    const char *emulator = std::getenv("TXCLIENT_TEST_EMULATOR");
    return emulator && *emulator;
}

// Gives null where tracing works, else the reason. The cheap checks come first; the trial run of
// strace happens once per process and its result is kept.
const char *client_cannot_be_traced()
{
#if defined(__SANITIZE_ADDRESS__)
    return "a sanitized client makes system calls of its own and cannot run traced";
#else
    if (emulated())
        return "under user-mode emulation a tracer sees the emulator's system calls, not the "
               "client's";
    static const bool injects = run_quietly({strace, "-qq", "-o", "/dev/null", "-e",
                                             "inject=getpid:error=EIO", "/bin/true"}) == 0;
    return injects ? nullptr : "strace cannot inject faults here";
#endif
}

// The emulator's whole value becomes a single argument, so it must be a path without options.
std::vector<std::string> program_command(const std::string &file)
{
    std::vector<std::string> command;
    if (emulated())
        command.emplace_back(std::getenv("TXCLIENT_TEST_EMULATOR"));
    command.push_back(built(file));
    return command;
}

// Each offset is the wanted time less the clock's present one: for 2200000 s on a clock at 5000 s,
// 2195000. The clocks are read separately because the boot clock also counts time spent suspended.
// An uptime of 0 gives an empty string, which run_at_uptime takes as nothing to do.
std::string uptime_offsets(const Uptime &uptime)
{
    if (uptime.uptime.count() == 0)
        return "";
    timespec monotonic{};
    timespec boot{};
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return "monotonic " + std::to_string(uptime.uptime.count() - monotonic.tv_sec) +
           " 0\nboottime " + std::to_string(uptime.uptime.count() - boot.tv_sec) + " 0\n";
}

bool run_at_uptime(const std::string &offsets)
{
    if (offsets.empty())
        return true;
    // The new namespace is for the children; the child enters it itself.
    if (unshare(CLONE_NEWTIME) < 0)
        return false;
    // The offsets can be written only while no process is in the new namespace, so this must come
    // before setns. Entering also needs a single-threaded caller, as a freshly forked child is.
    Fd fd(open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC));
    if (!fd ||
        write(fd.get(), offsets.data(), offsets.size()) != static_cast<ssize_t>(offsets.size()))
        return false;
    Fd ns(open("/proc/self/ns/time_for_children", O_RDONLY | O_CLOEXEC));
    return ns && setns(ns.get(), CLONE_NEWTIME) == 0;
}

bool uptime_can_be_moved()
{
    // The boot clock is what /proc/uptime shows, in the namespace of the
    // process that reads it.
    static const bool moved = [] {
        const Uptime probe{"probe", std::chrono::seconds(2200000)};
        int out[2];
        if (pipe2(out, O_CLOEXEC) < 0)
            return false;
        Fd readEnd(out[0]);
        Fd writeEnd(out[1]);
        pid_t pid = spawn({.argv = {"/bin/cat", "/proc/uptime"},
                           .out = writeEnd.get(),
                           .child = {.uptime = probe}});
        // The test's own write end must go, or the read below would never meet the end of the
        // pipe.
        writeEnd = Fd();
        std::string shown = pid < 0 ? "" : read_to_end(readEnd.get());
        // A child that could not be set up exits with setup_failed, so its status is not 0 and the
        // answer is no.
        return pid >= 0 && wait_or_kill(pid, hang_guard()) == 0 &&
               std::strtod(shown.c_str(), nullptr) >= static_cast<double>(probe.uptime.count());
    }();
    return moved;
}

// The parent may have died before prctl took effect, and then no signal would come; comparing the
// parent's number afterwards catches that.
void die_with(pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent)
        _exit(setup_failed);
}

// Reads errno when called, so call it directly after the failure, before anything else can change
// errno.
std::string system_error(const char *what)
{
    return std::string(what) + ": " + std::generic_category().message(errno);
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

pid_t spawn(const Spawn &how)
{
    std::vector<std::string> env;
    for (char **var = environ; *var; ++var)
        env.emplace_back(*var);
    env.insert(env.end(), how.env.begin(), how.env.end());
    // All that needs memory is made before the fork: in the child of a threaded process, another
    // thread's lock on the allocator would stay held for ever.
    ChildPlan plan{argv_of(how.argv), argv_of(env), uptime_offsets(how.child.uptime),
                   how.child.withoutOwnerLookup ? netlink_refusal() : std::vector<sock_filter>{}};
    sigemptyset(&plan.blocked);
    for (int signal : how.child.blocked)
        sigaddset(&plan.blocked, signal);
    // Opened before the child changes its user or its mounts, so that neither can put the binary
    // out of reach. There is no search of PATH, and a script with a #! line will not do: its
    // interpreter would find the descriptor closed on exec.
    Fd binary(open(how.argv.at(0).c_str(), O_PATH | O_CLOEXEC));
    if (!binary)
        return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    // A failed fork returns -1 here too. Failures after the fork show only in the child's exit
    // status.
    if (pid != 0)
        return pid;
    // In the child, between fork and exec.
    setpgid(0, 0);
    (void)signal(SIGPIPE, SIG_DFL);
    // A negative descriptor leaves the inherited stream in place. The copies dup2 makes do not
    // close on exec, unlike their sources.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        int from = fd == STDIN_FILENO ? how.in : fd == STDOUT_FILENO ? how.out : how.err;
        if (from >= 0)
            dup2(from, fd);
    }
    // Every other descriptor, the binary's among them, closes on exec.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!set_up_child(how.child, plan))
        _exit(setup_failed);
    // Comes after the change of user, because a change of credentials clears the parent-death
    // signal.
    die_with(parent);
    execveat(binary.get(), "", plan.argv.data(), plan.envp.data(), AT_EMPTY_PATH);
    // Reached only when exec fails. _exit leaves alone the exit handlers and unwritten buffers
    // copied from the test.
    _exit(127);
}

// Gives the raw wait status, so 0 means a normal exit with code 0, and -1 that there was nothing
// to wait for.
int wait_or_kill(pid_t pid, std::chrono::milliseconds limit)
{
    int status = -1;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The group takes in whatever the program started; the second kill covers a child that
            // has not yet made its group.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// Gives the raw wait status, or -1 if the program could not be started.
int run_quietly(const std::vector<std::string> &argv)
{
    Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    pid_t pid = spawn({.argv = argv, .in = null.get(), .out = null.get(), .err = null.get()});
    return pid < 0 ? -1 : wait_or_kill(pid, hang_guard());
}

ClientRun run_client(const ClientSetup &setup)
{
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
        ADD_FAILURE() << system_error("pipe2");
        return {};
    }
    Fd inWrite(in[1]);
    Fd outRead(out[0]);
    Fd errRead(err[0]);
    Fd inRead(in[0]);
    Fd outWrite(out[1]);
    Fd errWrite(err[1]);
    if (setup.child.nonBlocking) {
        // Small pipes fill after little data, so that a non-blocking client soon meets a write
        // that would block.
        for (int fd : {in[1], out[1], err[1]})
            fcntl(fd, F_SETPIPE_SZ, 4096);
    }
    Spawn how{.argv = setup.wrapper,
              .env = setup.env,
              .in = setup.stdinFd >= 0 ? setup.stdinFd : in[0],
              .out = out[1],
              .err = err[1],
              .child = setup.child};
    std::vector<std::string> client = program_command("txclient");
    // The client's command follows the wrapper's, so with a wrapper, such as strace, `pid` is the
    // wrapper's.
    how.argv.insert(how.argv.end(), client.begin(), client.end());
    pid_t pid = spawn(how);
    if (pid < 0) {
        ADD_FAILURE() << system_error("spawn");
        return {};
    }
    // The test must drop its copies of the client's ends: holding the write ends, it would never
    // see the output end, and holding the read end, it would never learn that the client closed
    // its input.
    inRead = Fd();
    outWrite = Fd();
    errWrite = Fd();
    if (setup.started)
        setup.started(pid);
    ClientRun run;
    if (!exchange(setup, std::move(inWrite), outRead.get(), errRead.get(), run)) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        ADD_FAILURE() << "txclient did not end; it printed:\n"
                      << run.out << "\nand on stderr:\n"
                      << run.err;
    }
    rusage usage{};
    // The streams may end before the process does, and this wait has no limit of its own; the
    // alarm that main sets for each test bounds it. The usage includes descendants that the
    // process itself waited for, so a wrapper's figure covers the client too.
    wait4(pid, &run.status, 0, &usage);
    auto microseconds = [](timeval time) {
        return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
    };
    run.cpu = microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
    return run;
}

ClientRun run_client(const std::string &input)
{
    ClientSetup setup;
    setup.input = input;
    return run_client(setup);
}

// Each rejected answer adds its question and hint, and the accepted one its question alone: (1, 0)
// gives the line prompts, fake question, fake hint, fake question, operation question.
std::string dialogue_prompts(int fakeRejected, int operationRejected)
{
    std::string text = line_prompts;
    for (int i = 0; i < fakeRejected; ++i)
        text += fake_question + fake_hint;
    text += fake_question;
    for (int i = 0; i < operationRejected; ++i)
        text += operation_question + operation_hint;
    return text + operation_question;
}

std::string process_fields(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name may itself hold spaces and parentheses, so the last ") " is what ends it: "12 (a)
    // b) S 1" gives "S 1".
    size_t name = stat.rfind(") ");
    return name == std::string::npos ? "" : stat.substr(name + 2);
}

char process_state(pid_t pid)
{
    std::string stat = process_fields(pid);
    return stat.empty() ? '\0' : stat[0];
}

// A process stopped by a tracer shows a lowercase 't' and does not count.
bool stopped(pid_t pid)
{
    return process_state(pid) == 'T';
}

// A process that has ended but is not yet waited for is 'Z' and counts as ended; a stopped one
// counts as running.
bool running(pid_t pid)
{
    char state = process_state(pid);
    return state != '\0' && state != 'Z';
}

bool stop_and_wait(pid_t pid)
{
    // 0 and -1 would stop the test's own group, or every process it may signal.
    if (pid <= 0 || kill(pid, SIGSTOP) < 0)
        return false;
    // kill returns before the stop has taken effect, so the state is polled until it shows.
    for (auto deadline = std::chrono::steady_clock::now() + hang_guard();
         !stopped(pid) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return stopped(pid);
}

std::chrono::milliseconds cpu_time(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    Fd stat(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[1024];
    ssize_t n = stat ? read(stat.get(), text, sizeof text - 1) : -1;
    if (n <= 0)
        return std::chrono::milliseconds(-1);
    text[n] = '\0';
    // The fields after the name, which ends with the last parenthesis: the
    // 12th and 13th of them are the user and system time, in clock ticks.
    const char *at = std::strrchr(text, ')');
    long ticks = 0;
    // Each step moves to the space before the next field: field 0 finds the state, field 11 the
    // user time and field 12 the system time. A missing field leaves `at` null, and the result is
    // -1.
    for (int field = 0; at && field < 13; ++field) {
        at = std::strchr(at + 1, ' ');
        if (at && field >= 11)
            ticks += std::strtol(at + 1, nullptr, 10);
    }
    // At 100 ticks a second, 25 ticks make 250 ms, and nothing finer than 10 ms shows.
    return std::chrono::milliseconds(at ? ticks * 1000 / sysconf(_SC_CLK_TCK) : -1);
}

void expect_idle(pid_t pid)
{
    auto window = within(std::chrono::milliseconds(1000));
    auto before = cpu_time(pid);
    std::this_thread::sleep_for(window);
    auto used = cpu_time(pid) - before;
    // Under a tenth of the window counts as idle: less than 100 ms in 1000, or 200 in 2000 at a
    // time factor of 2. This leaves room for the coarse ticks and brief wakeups, while a busy loop
    // would use nearly the whole window.
    EXPECT_LT(used, window / 10) << "of " << window.count() << " ms";
}
