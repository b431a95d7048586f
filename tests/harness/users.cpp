// The harness's other users; see harness.h.
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Tries it out: makes a socket as server_user and drops it at once, so the answer holds for the
// calling thread's present rights.
bool can_act_as_others()
{
    return static_cast<bool>(socket_of(server_user));
}

// Linux gives a new socket the file-system user of the thread that makes it, so only that id is
// switched. Gives an empty Fd if the switch or the socket fails.
Fd socket_of(std::optional<uid_t> owner, int family)
{
    if (!owner)
        return Fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // setfsuid tells only the previous user; asking twice tells whether the
    // change took.
    auto previous = static_cast<uid_t>(setfsuid(*owner));
    Fd sock;
    if (static_cast<uid_t>(setfsuid(*owner)) == *owner)
        sock = Fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Put back on failure too, or the thread would go on acting on files as the owner.
    setfsuid(previous);
    return sock;
}

Fd user_namespace(const std::vector<uid_t> &users)
{
    // A child makes the namespace and waits; the test, which may map any
    // user, writes its maps and keeps a descriptor of it, which keeps it.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0)
        return Fd();
    Fd readEnd(ready[0]);
    Fd writeEnd(ready[1]);
    pid_t test = getpid();
    pid_t child = fork();
    if (child == 0) {
        die_with(test);
        char made = unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
        // Staying alive keeps the child's /proc entry there while the maps are written.
        if (write(writeEnd.get(), &made, 1) == 1)
            pause();
        _exit(0);
    }
    // With this copy closed, the read below sees the end of the pipe if the child dies before it
    // reports.
    writeEnd = Fd();
    char made = 0;
    std::string map;
    // Each user maps to itself, one id long: 1000 gives "1000 1000 1".
    for (uid_t user : users)
        map += std::to_string(user) + " " + std::to_string(user) + " 1\n";
    std::string proc = "/proc/" + std::to_string(child) + "/";
    auto write_map = [&](const std::string &file) {
        Fd fd(open((proc + file).c_str(), O_WRONLY | O_CLOEXEC));
        // The kernel takes a map in a single write, so a short one counts as failure.
        return fd && write(fd.get(), map.data(), map.size()) == static_cast<ssize_t>(map.size());
    };
    Fd ns;
    if (child > 0 && read(readEnd.get(), &made, 1) == 1 && made == 'y' && write_map("uid_map") &&
        write_map("gid_map"))
        ns = Fd(open((proc + "ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return ns;
}

// An accepted socket belongs to the user who accepts it, not to the listener's owner.
Fd accept_as(int ln, std::optional<uid_t> owner)
{
    if (!owner)
        return Fd(accept4(ln, nullptr, nullptr, SOCK_CLOEXEC));
    auto previous = static_cast<uid_t>(setfsuid(*owner));
    Fd conn;
    if (static_cast<uid_t>(setfsuid(*owner)) == *owner)
        conn = Fd(accept4(ln, nullptr, nullptr, SOCK_CLOEXEC));
    setfsuid(previous);
    return conn;
}

OtherUser::OtherUser(const std::function<void(int report)> &body)
{
    int reports[2];
    if (pipe2(reports, O_CLOEXEC) < 0)
        return;
    reports_ = Fd(reports[0]);
    Fd reportEnd(reports[1]);
    pid_t test = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The user goes last: without root the groups could no longer be changed.
        bool asNobody = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
        die_with(test);
        send_report(reportEnd.get(), asNobody ? 's' : 'n');
        if (asNobody)
            body(reportEnd.get());
        _exit(0);
    }
    reportEnd = Fd();
    switched_ = pid_ > 0 && next_report() == 's';
}

OtherUser::~OtherUser()
{
    // After a failed fork this is -1, which kill would take as every process it may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool send_report(int report, char byte)
{
    return write(report, &byte, 1) == 1;
}

// Gives 0 on timeout, error or a closed pipe, so a body must not report a zero byte.
char OtherUser::next_report()
{
    pollfd ready{reports_.get(), POLLIN, 0};
    char report = 0;
    if (poll(&ready, 1, static_cast<int>(within(std::chrono::seconds(10)).count())) <= 0 ||
        read(reports_.get(), &report, 1) != 1)
        return 0;
    return report;
}
