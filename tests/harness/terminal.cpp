// The harness's terminals; see harness.h.
#include "harness.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

TerminalSession::TerminalSession(const std::vector<std::string> &argv, bool background,
                                 const Uptime &uptime, bool noMinimum)
{
    std::vector<char *> args(argv.size() + 1, nullptr);
    std::transform(argv.begin(), argv.end(), args.begin(),
                   [](const std::string &arg) { return const_cast<char *>(arg.c_str()); });
    termios settings{};
    settings.c_lflag = ICANON | ISIG;
    settings.c_cflag = CS8 | CREAD;
    settings.c_cc[VEOF] = 4;   // Ctrl-D
    settings.c_cc[VINTR] = 3;  // Ctrl-C
    settings.c_cc[VSUSP] = 26; // Ctrl-Z
    settings.c_cc[VMIN] = 1;
    if (noMinimum) {
        settings.c_lflag = ISIG;
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = 0;
    }
    std::string offsets = uptime_offsets(uptime);
    int master = -1;
    pid_t test = getpid();
    pid_ = forkpty(&master, nullptr, &settings, nullptr);
    if (pid_ != 0) {
        master_ = Fd(master);
        return;
    }
    // In the child, system calls only.
    die_with(test);
    if (!run_at_uptime(offsets))
        _exit(setup_failed);
    (void)signal(SIGPIPE, SIG_DFL);
    if (background) {
        // The session leader cannot leave its group, so a child does and
        // the leader passes on how it ended.
        pid_t leader = getpid();
        pid_t child = fork();
        if (child > 0) {
            int status = 0;
            waitpid(child, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        }
        die_with(leader); // a program that loops ends with the leader
        setpgid(0, 0);
        (void)signal(SIGTTIN, SIG_IGN);
    }
    execv(args[0], args.data());
    _exit(127);
}

TerminalSession::~TerminalSession()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void TerminalSession::type(const std::string &keys)
{
    for (size_t sent = 0; sent < keys.size();) {
        ssize_t n = write(master_.get(), keys.data() + sent, keys.size() - sent);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// Reads what the terminal shows next. False once the program has closed it,
// nothing comes for a long time, or it shows far more than any test needs,
// as a program that loops does.
bool TerminalSession::read_some()
{
    pollfd ready{master_.get(), POLLIN, 0};
    char buffer[4096];
    if (screen_.size() > (1 << 20) || poll(&ready, 1, static_cast<int>(hang_guard().count())) <= 0)
        return false;
    ssize_t n = read(master_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false;
    screen_.append(buffer, static_cast<size_t>(n));
    return true;
}

bool TerminalSession::wait_for(const std::string &text)
{
    for (;;) {
        size_t found = screen_.find(text, seen_);
        if (found != std::string::npos) {
            seen_ = found + text.size();
            return true;
        }
        if (!read_some())
            return false;
    }
}

int TerminalSession::finish()
{
    while (read_some()) {
    }
    if (pid_ <= 0)
        return -1;
    int status = wait_or_kill(pid_, hang_guard());
    pid_ = -1;
    return status;
}
