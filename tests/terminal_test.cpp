// The dialogue on a terminal, where both output streams meet on one screen.
#include "harness.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Everything the terminal shows until the client has ended. Input is not
// echoed, so that only the client's own lines appear.
std::string screen_of(int master)
{
    std::string screen;
    char buffer[4096];
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 60000) <= 0)
            return screen + "[no end]";
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return screen; // the client has closed the terminal
        screen.append(buffer, static_cast<size_t>(n));
        if (screen.size() > (1 << 20))
            return screen.substr(0, 1000) + "[no end]"; // a client that loops
    }
}

// The client on a new pseudo-terminal, which gives `master`. In the
// background it runs in a process group of its own, not the terminal's
// foreground group, with SIGTTIN ignored, so that its reads fail with EIO.
pid_t start_on_terminal(int &master, bool background)
{
    termios settings{};
    settings.c_lflag = ICANON | ISIG;
    settings.c_cflag = CS8 | CREAD;
    settings.c_cc[VEOF] = 4; // Ctrl-D
    settings.c_cc[VMIN] = 1;
    pid_t pid = forkpty(&master, nullptr, &settings, nullptr);
    if (pid != 0)
        return pid;
    signal(SIGPIPE, SIG_DFL);
    if (background) {
        // The session leader cannot leave its group, so a child does and
        // the leader passes on how it ended.
        pid_t client = fork();
        if (client > 0) {
            int status = 0;
            waitpid(client, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        }
        prctl(PR_SET_PDEATHSIG, SIGKILL); // a client that loops ends with the leader
        setpgid(0, 0);
        signal(SIGTTIN, SIG_IGN);
    }
    execl(TXCLIENT_PATH, "txclient", static_cast<char *>(nullptr));
    _exit(127);
}

// Types `typed`, then gives the screen and the wait status once the client
// has ended.
std::pair<std::string, int> session(bool background, const std::string &typed)
{
    int master = -1;
    pid_t pid = start_on_terminal(master, background);
    if (pid < 0)
        return {"[no terminal]", -1};
    Fd terminal(master);
    write(terminal.get(), typed.data(), typed.size());
    std::string screen = screen_of(terminal.get());
    int status = -1;
    if (screen.size() >= 8 && screen.compare(screen.size() - 8, 8, "[no end]") == 0)
        kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return {screen, status};
}

TEST(Terminal, EndOfInputAtALetterQuestionAsksAgain)
{
    FakeServer server;
    ASSERT_LISTENING(server);

    // Ctrl-D at the start of a line ends the input once; the user goes on.
    auto [screen, status] = session(false, "7\nalice\nbob\n10\n\x04N\nC\n");
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(screen, line_prompts + fake_question + "EOF\n" + fake_hint + fake_question +
                          operation_question);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, "M7 alice bob 10 true\n");
}

// A terminal read that fails for another reason fails again at once: one
// failure line, then the end.
TEST(Terminal, ReadErrorAtALetterQuestionEnds)
{
    FakeServer server;
    ASSERT_LISTENING(server);

    auto [screen, status] = session(true, "");
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(screen, line_prompts + fake_question + "read /dev/stdin: input/output error\n");
    EXPECT_EQ(requests.size(), 0u);
}

} // namespace
