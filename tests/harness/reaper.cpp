// What ends whatever a test process started once that process has ended,
// however it ended: also when CTest kills it at its time limit, which takes
// only the processes still in its tree, not those that a parent's death
// left to init.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

constexpr const char *mark_name = "TXCLIENT_TEST_RUN";

// Kills each process whose environment holds `mark`, as every process a
// test starts inherits it. Gives how many it found.
int kill_marked(const std::string &mark)
{
    int found = 0;
    std::error_code error;
    // Stepped with the error kept, never thrown: a process that goes while
    // the folder is read must not end the reaper.
    for (std::filesystem::directory_iterator entry("/proc", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        pid_t pid = static_cast<pid_t>(std::strtol(entry->path().filename().c_str(), nullptr, 10));
        if (pid <= 0)
            continue;
        std::string environ = read_file(entry->path() / "environ");
        // Each variable ends with a NUL byte.
        std::string variable = mark + '\0';
        bool marked = environ.compare(0, variable.size(), variable) == 0 ||
                      environ.find('\0' + variable) != std::string::npos;
        if (!marked)
            continue;
        kill(pid, SIGKILL);
        ++found;
    }
    return found;
}

// The reaper itself: it waits until the test process has gone, which closes
// the pipe's last writing end, then ends what the test left and removes its
// folder.
[[noreturn]] void reap(int ended, const std::string &mark, const std::string &folder)
{
    char byte = 0;
    while (read(ended, &byte, 1) < 0 && errno == EINTR) {
    }
    // A process that dies may have started another meanwhile.
    for (int round = 0; round < 50 && kill_marked(mark) > 0; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    _exit(0);
}

} // namespace

bool start_reaper()
{
    char folder[] = "/tmp/txclient-test-XXXXXX";
    // Other users may reach a file in it by its name, not list it: a test
    // makes the stop report of a client run as another user there.
    if (!mkdtemp(folder) || chmod(folder, 0711) < 0)
        return false;
    std::string mark = std::string(mark_name) + "=" + folder;
    // Every temporary file of the tests goes into the folder, and every
    // process started carries the mark.
    if (setenv("TEST_TMPDIR", folder, 1) < 0 || setenv(mark_name, folder, 1) < 0)
        return false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return false;
    // Started before any thread, so that the children may do as they like.
    pid_t middle = fork();
    if (middle < 0)
        return false;
    if (middle == 0) {
        // Outside the test's tree once the middle process has ended: CTest
        // ends that tree alone. The middle one's status says whether the
        // reaper could be started.
        pid_t reaper = fork();
        if (reaper != 0)
            _exit(reaper < 0 ? 1 : 0);
        setsid();
        close(ends[1]);
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd)
            dup2(null, fd);
        close_range(3, static_cast<unsigned>(ends[0]) - 1, 0);
        close_range(static_cast<unsigned>(ends[0]) + 1, ~0U, 0);
        reap(ends[0], mark, folder);
    }
    int status = 0;
    if (waitpid(middle, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    close(ends[0]);
    // The writing end stays open for as long as the test process lives.
    return true;
}
