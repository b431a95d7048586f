// The dialogue on a terminal, where both output streams meet on one screen.
#include "harness.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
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
    }
}

TEST(Terminal, EndOfInputAtALetterQuestionAsksAgain)
{
    FakeServer server;
    ASSERT_LISTENING(server);
    termios settings{};
    settings.c_lflag = ICANON | ISIG;
    settings.c_cflag = CS8 | CREAD;
    settings.c_cc[VEOF] = 4; // Ctrl-D
    settings.c_cc[VMIN] = 1;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &settings, nullptr);
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        execl(TXCLIENT_PATH, "txclient", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    Fd terminal(master);

    // Ctrl-D at the start of a line ends the input once; the user goes on.
    const std::string typed = "7\nalice\nbob\n10\n\x04N\nC\n";
    ASSERT_EQ(write(terminal.get(), typed.data(), typed.size()),
              static_cast<ssize_t>(typed.size()));
    std::string screen = screen_of(terminal.get());
    int status = -1;
    if (screen.size() >= 8 && screen.compare(screen.size() - 8, 8, "[no end]") == 0)
        kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    std::vector<Request> requests = server.stop();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(screen, line_prompts + fake_question + "EOF\n" + fake_hint + fake_question +
                          operation_question);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, "M7 alice bob 10 true\n");
}

} // namespace
