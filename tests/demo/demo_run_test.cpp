// The demo as a user meets it: demo/run on a terminal, one server for many
// transactions, and nothing left behind when it ends.
#include "demo_server.h"

#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using ::operator<<; // NOLINT(misc-unused-using-decls): GoogleTest prints the cases with it

using namespace std::string_literals;

// demo/run, with the programs of the build under test and a log of the
// test's own.
class DemoRun : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_NOT_EMULATED("demo/run cannot start the programs: this machine runs another "
                            "architecture's programs only through the emulator");
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        log_ =
            testing::TempDir() + "txclient-demo-" + name + "-" + std::to_string(getpid()) + ".log";
        ASSERT_NO_REAL_SERVER();
    }
    void TearDown() override { unlink(log_.c_str()); }

    // Starts the demo from the interactive shell on `shell`, as `prefix`
    // runs it, and waits for its first question.
    void start_in(TerminalSession &shell, const std::string &prefix = "")
    {
        ASSERT_TRUE(shell.started());
        shell.type("PS1='shell> '\n");
        ASSERT_TRUE(shell.wait_for("shell> "));
        std::string command = "/bin/bash '" DEMO_RUN_PATH "' '" + build_ + "' '" + log_ + "'";
        shell.type(prefix + command + (prefix.empty() ? "" : "; :'") + "\n");
        ASSERT_TRUE(shell.wait_for("ID of transaction:\n"));
    }

    std::string log_;
    const std::string build_ = built("");
};

// The last line of the file at `path`, without its line feed.
std::string last_line_of(const std::string &path)
{
    std::ifstream file(path);
    std::string line;
    std::string last;
    while (std::getline(file, line))
        last = line;
    return last;
}

TEST_F(DemoRun, KeepsItsServerAcrossTransactions)
{
    TerminalSession demo({"/bin/bash", DEMO_RUN_PATH, build_, log_});
    ASSERT_TRUE(demo.started());

    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    demo.type("42\nalice\nbob\n10\nN\nC\n");
    ASSERT_TRUE(demo.wait_for("create: id=42 sender=alice"));
    ASSERT_TRUE(demo.wait_for("Enter for another transaction"));
    demo.type("\n");
    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    demo.type("8\ncarol\ndave\n5\nY\nR\n");
    ASSERT_TRUE(demo.wait_for("Message from server: fake: transaction 8 is declared fake\n"));
    ASSERT_TRUE(demo.wait_for("Enter for another transaction"));
    demo.type("\n");
    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    demo.type("42\nalice\nbob\n10\nN\nR\n");
    EXPECT_TRUE(
        demo.wait_for("Message from server: trusted: transaction 42 was created earlier\n"));
    ASSERT_TRUE(demo.wait_for("Enter for another transaction"));
    demo.type("q\n");

    EXPECT_EQ(demo.finish(), 0);
    EXPECT_NE(demo.screen().find("Demo over"), std::string::npos) << demo.screen();
    EXPECT_FALSE(connect_to(request_port)) << "the demo server is still running";
}

// Ctrl-Z suspends the demo as it does any program run from a shell with
// job control: the shell's prompt comes back, the server goes on with the
// transactions it keeps, and fg brings the client back where it was.
TEST_F(DemoRun, SuspendsOnCtrlZAndGoesOnAfterFg)
{
    TerminalSession shell({"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"});
    ASSERT_NO_FATAL_FAILURE(start_in(shell));
    shell.type("42\nalice\nbob\n10\nN\nC\n");
    ASSERT_TRUE(shell.wait_for("create: id=42 sender=alice"));
    ASSERT_TRUE(shell.wait_for("Enter for another transaction"));
    shell.type("\n");
    ASSERT_TRUE(shell.wait_for("ID of transaction:\n"));

    shell.type("\x1a");
    ASSERT_TRUE(shell.wait_for("Stopped"));
    ASSERT_TRUE(shell.wait_for("shell> "));
    EXPECT_FALSE(listen_on(request_port)) << "the demo server has gone";
    shell.type("fg\n42\nalice\nbob\n10\nN\nR\n");

    EXPECT_TRUE(
        shell.wait_for("Message from server: trusted: transaction 42 was created earlier\n"));
    ASSERT_TRUE(shell.wait_for("Enter for another transaction"));
    shell.type("q\n");
    ASSERT_TRUE(shell.wait_for("Demo over"));
    shell.type("exit\n");
    EXPECT_EQ(shell.finish(), 0);
}

TEST_F(DemoRun, EndsQuietlyOnCtrlCInADialogue)
{
    TerminalSession demo({"/bin/bash", DEMO_RUN_PATH, build_, log_});
    ASSERT_TRUE(demo.started());

    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    demo.type("42\n");
    ASSERT_TRUE(demo.wait_for("Sender:\n"));
    demo.type("\x03");

    EXPECT_EQ(demo.finish(), 0);
    EXPECT_NE(demo.screen().find("Demo over"), std::string::npos) << demo.screen();
    EXPECT_FALSE(connect_to(request_port)) << "the demo server is still running";
}

// The processes of session `session` whose program is `path`, or whose
// command line holds `argument`.
std::vector<pid_t> processes_of(pid_t session, const std::string &path,
                                const std::string &argument = "")
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        pid_t pid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
        std::error_code unreadable;
        std::string cmdline = read_file(entry.path() / "cmdline");
        if (pid > 0 && getsid(pid) == session &&
            std::filesystem::read_symlink(entry.path() / "exe", unreadable) == path &&
            cmdline.find(argument) != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

// The parent of process `pid`; 0 where it cannot be read.
pid_t parent_of(pid_t pid)
{
    std::string stat = process_fields(pid);
    return stat.size() < 2 ? 0 : static_cast<pid_t>(std::strtol(stat.c_str() + 2, nullptr, 10));
}

// The demo ends with its script, however the script ends: here it is
// killed outright from another terminal, as when a test fails. Its server
// stops, and its client ends too, rather than stay on the terminal and
// take what is typed next at the shell, which has the terminal again.
TEST_F(DemoRun, EndsWithItsScriptKilled)
{
    TerminalSession shell({"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"});
    ASSERT_NO_FATAL_FAILURE(start_in(shell));
    std::vector<pid_t> clients =
        processes_of(shell.pid(), std::filesystem::canonical(built("txclient")));
    // The script's own process, which its subshells share a command line
    // with, is the shell's child.
    std::vector<pid_t> scripts =
        processes_of(shell.pid(), std::filesystem::canonical("/bin/bash"), DEMO_RUN_PATH);
    scripts.erase(std::remove_if(scripts.begin(), scripts.end(),
                                 [&](pid_t pid) { return parent_of(pid) != shell.pid(); }),
                  scripts.end());
    ASSERT_EQ(clients.size(), 1u) << "the demo's client is not found";
    ASSERT_EQ(scripts.size(), 1u) << "the demo's script is not found";

    kill(scripts[0], SIGKILL);
    auto deadline = Clock::now() + prompt;
    while ((connect_to(request_port) || running(clients[0])) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    EXPECT_FALSE(connect_to(request_port)) << "the demo server is still running";
    EXPECT_FALSE(running(clients[0])) << "the demo's client is still running";
    EXPECT_TRUE(shell.wait_for("shell> "));
    shell.type("exit 0\n");
    EXPECT_EQ(shell.finish(), 0);
}

// Whether process `pid` has signal `signal` pending, as /proc tells it.
bool has_pending(pid_t pid, int signal)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::string pending[] = {"\nSigPnd:\t", "\nShdPnd:\t"};
    return std::any_of(std::begin(pending), std::end(pending), [&](const std::string &field) {
        size_t at = status.find(field);
        return at != std::string::npos &&
               (std::strtoull(status.c_str() + at + field.size(), nullptr, 16) >> (signal - 1) &
                1) != 0;
    });
}

// The demo says its server has stopped only once it has: a server held
// stopped keeps the demo waiting for it, until it is continued and ends.
TEST_F(DemoRun, SaysItsServerStoppedOnlyOnceItHas)
{
    TerminalSession demo({"/bin/bash", DEMO_RUN_PATH, build_, log_});
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    std::vector<pid_t> servers =
        processes_of(demo.pid(), std::filesystem::canonical(built("txserver-demo")));
    ASSERT_EQ(servers.size(), 1u) << "the demo's server is not found";
    ASSERT_TRUE(stop_and_wait(servers[0]));
    demo.type("\x03");

    // Once the script has told the server to stop, it waits: it does not
    // end while the server is held stopped.
    auto deadline = Clock::now() + prompt;
    while (running(demo.pid()) && !has_pending(servers[0], SIGTERM) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(running(demo.pid())) << "the demo ended while its server was held stopped";
    ASSERT_TRUE(has_pending(servers[0], SIGTERM)) << "the demo did not stop its server";
    deadline = Clock::now() + within(std::chrono::milliseconds(300));
    while (running(demo.pid()) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(running(demo.pid())) << "the demo ended while its server was held stopped";
    EXPECT_TRUE(running(servers[0]));

    kill(servers[0], SIGCONT);
    EXPECT_EQ(demo.finish(), 0);
    EXPECT_NE(demo.screen().find("Demo over"), std::string::npos) << demo.screen();
    EXPECT_FALSE(running(servers[0]));
    EXPECT_EQ(last_line_of(log_), "txserver-demo: stopped");
}

// The file the server logs to until it listens goes, however the script is
// killed: at once, while the server starts (one that never listens here),
// or once it listens.
enum class KilledWhen { atOnce, whileStarting, onceListening };

struct KilledCase {
    const char *name = "";
    KilledWhen when = KilledWhen::atOnce;
};

class DemoRunKilled : public DemoRun, public testing::WithParamInterface<KilledCase> {};

// The files in `folder` whose names start with `prefix`.
std::vector<std::string> files_in(const std::string &folder, const std::string &prefix)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(entry.path().filename());
    return found;
}

// The command lines of the processes of session `session` that still run.
std::string session_processes(pid_t session)
{
    std::string found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        pid_t pid = static_cast<pid_t>(std::strtol(entry->path().filename().c_str(), nullptr, 10));
        if (pid > 0 && getsid(pid) == session && running(pid))
            found += std::to_string(pid) + ": " + read_file(entry->path() / "cmdline") + "\n";
    }
    return found;
}

// Whether any process of session `session` still runs.
bool session_lives(pid_t session)
{
    return !session_processes(session).empty();
}

TEST_P(DemoRunKilled, LeavesNoFileBehind)
{
    std::string folder = testing::TempDir() + "txclient-demo-killed-" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    std::string build = build_;
    if (GetParam().when == KilledWhen::whileStarting) {
        // A build whose server never listens, and ends with the script, as
        // the real one does: also where the script has gone before it could
        // be told to (--parent PID).
        build = folder + "/build/";
        std::filesystem::create_directory(build);
        std::ofstream(build + "txserver-demo")
            << "#!/bin/sh\nexec setpriv --pdeathsig KILL -- sh -c "
               "'[ \"$PPID\" = \"$1\" ] && exec sleep 1000' server \"$2\"\n";
        std::filesystem::permissions(build + "txserver-demo", std::filesystem::perms::owner_all);
    }
    std::string log = folder + "/demo.log";
    TerminalSession demo({"/bin/bash", DEMO_RUN_PATH, build, log});
    ASSERT_TRUE(demo.started());
    auto deadline = Clock::now() + prompt;
    if (GetParam().when == KilledWhen::whileStarting)
        while (files_in(folder, ".txserver-demo.log.").empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (GetParam().when == KilledWhen::onceListening) {
        ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    }

    // Once all that the demo started has ended, which the hang guard only
    // bounds, the file has gone.
    pid_t session = demo.pid();
    kill(demo.pid(), SIGKILL);
    demo.finish();
    deadline = Clock::now() + hang_guard();
    while (session_lives(session) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(session_lives(session)) << "what the demo started still runs:\n"
                                         << session_processes(session);
    EXPECT_EQ(files_in(folder, ".txserver-demo.log.").size(), 0u);
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Moments, DemoRunKilled,
                         testing::Values(KilledCase{"at_once", KilledWhen::atOnce},
                                         KilledCase{"while_its_server_starts",
                                                    KilledWhen::whileStarting},
                                         KilledCase{"once_it_listens", KilledWhen::onceListening}),
                         CaseName());

// Each way of ending the demo stops the server, which logs its stop, and
// bash says nothing of the jobs it ended.
struct EndingCase {
    const char *name = "";
    std::string keys; // typed at the question whether to go on
};

class DemoRunEndings : public DemoRun, public testing::WithParamInterface<EndingCase> {};

TEST_P(DemoRunEndings, StopTheServerAndSayNothingMore)
{
    TerminalSession demo({"/bin/bash", DEMO_RUN_PATH, build_, log_});
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    demo.type("42\nalice\nbob\n10\nN\nC\n");
    ASSERT_TRUE(demo.wait_for("Enter for another transaction"));
    demo.type(GetParam().keys);

    EXPECT_EQ(demo.finish(), 0);
    EXPECT_NE(demo.screen().find("Demo over"), std::string::npos) << demo.screen();
    EXPECT_EQ(demo.screen().find("Killed"), std::string::npos) << demo.screen();
    EXPECT_EQ(demo.screen().find("Terminated"), std::string::npos) << demo.screen();
    EXPECT_EQ(last_line_of(log_), "txserver-demo: stopped");
}

INSTANTIATE_TEST_SUITE_P(Keys, DemoRunEndings,
                         testing::Values(EndingCase{"q", "q\n"}, EndingCase{"ctrl_d", "\x04"},
                                         EndingCase{"ctrl_c", "\x03"}),
                         CaseName());

// The lines of the last "The demo server logged:" block on `screen`.
std::string last_entry(const std::string &screen)
{
    const std::string heading = "The demo server logged:\n";
    size_t start = screen.rfind(heading);
    if (start == std::string::npos)
        return "[none]";
    start += heading.size();
    return screen.substr(start, screen.find("\n\n", start) - start);
}

// Each entry shows the lines of its own transaction, each once, also where
// the server logs each line late, and where a rating's answer line comes a
// second after the rating's (the demo waits up to three for it).
struct EntriesCase {
    const char *name = "";
    // Where not empty, the shell test before each line of the server's log
    // that delays it, with the line before in $previous.
    const char *delay = "";
};

class DemoRunEntries : public DemoRun, public testing::WithParamInterface<EntriesCase> {};

TEST_P(DemoRunEntries, ShowEachTransactionsOwnLines)
{
    std::string build = build_;
    if (*GetParam().delay != '\0') {
        // A build folder of the test's own, whose server passes its log on
        // through a line-by-line delay.
        build = testing::TempDir() + "txclient-late-log-" + std::to_string(getpid());
        ASSERT_EQ(run_quietly({"/bin/mkdir", "-p", build}), 0);
        ASSERT_EQ(symlink((build_ + "/txclient").c_str(), (build + "/txclient").c_str()) == 0 ||
                      errno == EEXIST,
                  true);
        std::ofstream(build + "/txserver-demo")
            << "#!/bin/bash\n"
               "exec > >(while IFS= read -r line; do "
            << GetParam().delay
            << "; printf '%s\\n' \"$line\"; previous=$line; done)\n"
               "exec '"
            << build_ << "/txserver-demo' \"$@\"\n";
        ASSERT_EQ(chmod((build + "/txserver-demo").c_str(), 0755), 0);
    }
    TerminalSession demo({"/bin/bash", DEMO_RUN_PATH, build, log_});
    ASSERT_TRUE(demo.started());

    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    demo.type("42\nalice\nbob\n10\nN\nC\n");
    ASSERT_TRUE(demo.wait_for("Enter for another transaction"));
    EXPECT_EQ(last_entry(demo.screen()),
              "  create: id=42 sender=alice receiver=bob amount=10 genuine=true (1 in memory)");
    demo.type("\n");
    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    demo.type("42\nalice\nbob\n10\nN\nR\n");
    ASSERT_TRUE(demo.wait_for("Enter for another transaction"));
    EXPECT_EQ(last_entry(demo.screen()),
              "  rate: id=42 sender=alice receiver=bob amount=10 genuine=true\n"
              "    replied: trusted: transaction 42 was created earlier");
    demo.type("\n");
    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
    demo.type("8\ncarol\ndave\n5\nY\nC\n");
    ASSERT_TRUE(demo.wait_for("Enter for another transaction"));
    EXPECT_EQ(last_entry(demo.screen()),
              "  create: id=8 sender=carol receiver=dave amount=5 genuine=false (2 in memory)");
    demo.type("q\n");
    EXPECT_EQ(demo.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Logs, DemoRunEntries,
                         testing::Values(EntriesCase{"on_time"}, EntriesCase{"late", "sleep 0.3"},
                                         EntriesCase{"answer_a_second_late",
                                                     "[[ $previous != rate:* ]] || sleep 1"}),
                         CaseName());

// A second demo, started while one runs, finds port 8000 taken and leaves
// the running demo's log as it is.
TEST_F(DemoRun, LeavesARunningDemosLogAlone)
{
    TerminalSession first({"/bin/bash", DEMO_RUN_PATH, build_, log_});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.wait_for("ID of transaction:\n"));
    first.type("42\nalice\nbob\n10\nN\nC\n");
    ASSERT_TRUE(first.wait_for("Enter for another transaction"));
    std::stringstream before;
    before << std::ifstream(log_).rdbuf();

    TerminalSession second({"/bin/bash", DEMO_RUN_PATH, build_, log_});
    ASSERT_TRUE(second.started());
    EXPECT_NE(second.finish(), 0);
    EXPECT_NE(second.screen().find("Port 8000 is taken"), std::string::npos) << second.screen();

    std::stringstream after;
    after << std::ifstream(log_).rdbuf();
    EXPECT_EQ(after.str(), before.str());
    first.type("q\n");
    EXPECT_EQ(first.finish(), 0);
}

// Where nothing would resume a suspended demo (its process group has no
// shell with job control to wait on it), Ctrl-Z ends it as Ctrl-C does and
// says so, and nothing is left behind.
struct UnresumableCase {
    const char *name = "";
    bool underScript = false;
};

class DemoRunUnresumable : public DemoRun, public testing::WithParamInterface<UnresumableCase> {};

TEST_P(DemoRunUnresumable, EndsOnCtrlZ)
{
    std::string command = "/bin/bash '" DEMO_RUN_PATH "' '" + build_ + "' '" + log_ + "'";
    std::vector<std::string> argv = {"/bin/bash", DEMO_RUN_PATH, build_, log_};
    if (GetParam().underScript)
        argv = {"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"};
    TerminalSession demo(argv);
    ASSERT_TRUE(demo.started());
    ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));

    demo.type("\x1a");

    EXPECT_TRUE(demo.wait_for("Ctrl-Z cannot suspend the demo here"));
    EXPECT_TRUE(demo.wait_for("Demo over"));
    EXPECT_EQ(demo.finish(), 0);
    EXPECT_FALSE(connect_to(request_port)) << "the demo server is still running";
    EXPECT_EQ(demo.screen().find("Killed"), std::string::npos) << demo.screen();
    EXPECT_EQ(last_line_of(log_), "txserver-demo: stopped");
}

INSTANTIATE_TEST_SUITE_P(Terminals, DemoRunUnresumable,
                         testing::Values(UnresumableCase{"as_the_terminals_first_process"},
                                         UnresumableCase{"under_script", true}),
                         CaseName());

// A demo suspended under an interactive shell, run there by `how`.
class DemoRunSuspended : public DemoRun {
  protected:
    // Starts the demo from the shell, as `prefix` runs it, and suspends it
    // at its first question.
    void suspend(const std::string &prefix = "")
    {
        ASSERT_NO_FATAL_FAILURE(start_in(shell_, prefix));
        shell_.type("\x1a");
        ASSERT_TRUE(shell_.wait_for("Stopped"));
        ASSERT_TRUE(shell_.wait_for("shell> "));
    }

    // Expects the demo to go on where it was, and ends it.
    void expect_it_goes_on()
    {
        shell_.type("42\nalice\nbob\n10\nN\nR\n");
        EXPECT_TRUE(shell_.wait_for(
            "Message from server: unverified: transaction 42 was not created earlier\n"));
        ASSERT_TRUE(shell_.wait_for("Enter for another transaction"));
        shell_.type("q\n");
        ASSERT_TRUE(shell_.wait_for("Demo over"));
        shell_.type("exit\n");
        EXPECT_EQ(shell_.finish(), 0);
    }

    TerminalSession shell_{{"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"}};
};

// Its parent, as make is, stops with it, so that the shell takes the
// terminal back.
TEST_F(DemoRunSuspended, StopsItsParentToo)
{
    suspend("sh -c '");
    shell_.type("fg\n");
    expect_it_goes_on();
}

// Continued in the background, it stops again rather than take the
// terminal from the shell: what is typed next is the shell's.
TEST_F(DemoRunSuspended, StopsAgainAfterBg)
{
    suspend();
    shell_.type("bg\n");
    shell_.type("echo typed-at-the-shell\n");
    EXPECT_TRUE(shell_.wait_for("typed-at-the-shell\n"));
    // Once it has stopped again: an fg that came first would find it
    // running, and see it stop.
    shell_.type("until jobs | grep -q Stopped; do sleep 0.01; done; echo stopped-again\n");
    ASSERT_TRUE(shell_.wait_for("stopped-again\n"));
    shell_.type("fg\n");
    expect_it_goes_on();
}

// Killed from the shell while it is suspended, it ends, its server with
// it, and prints nothing after the shell's prompt, which has come back
// already.
TEST_F(DemoRunSuspended, EndsQuietlyWhenKilled)
{
    suspend();
    size_t before = shell_.screen().size();
    shell_.type("kill %1; until ! jobs %1 >/dev/null 2>&1; do sleep 0.01; done; echo ended\n");
    ASSERT_TRUE(shell_.wait_for("ended\n"));
    EXPECT_EQ(shell_.screen().find("Demo over", before), std::string::npos) << shell_.screen();
    EXPECT_FALSE(connect_to(request_port)) << "the demo server is still running";
    EXPECT_EQ(last_line_of(log_), "txserver-demo: stopped");
    shell_.type("exit\n");
    EXPECT_EQ(shell_.finish(), 0);
}

// Its terminal closed while it is suspended, the demo ends, its server
// with it.
TEST_F(DemoRunSuspended, EndsWhenItsTerminalCloses)
{
    suspend();
    EXPECT_FALSE(listen_on(request_port)) << "the demo server has gone";

    shell_.hang_up();

    auto deadline = Clock::now() + prompt;
    while (connect_to(request_port) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(connect_to(request_port)) << "the demo server is still running";
}

// Where port 8000 is taken, the demo says by what, if the system tells.
TEST_F(DemoRun, SaysWhatHoldsPort8000)
{
    Fd holder = listen_on(request_port);
    ASSERT_TRUE(holder);
    TerminalSession demo({"/bin/bash", DEMO_RUN_PATH, build_, log_});
    ASSERT_TRUE(demo.started());

    // The status that make demo takes as "port taken", not a failure.
    int status = demo.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    // ss tells whose a socket is to a root that may act as any user; in a
    // user namespace it may not see the process.
    bool tells = run_quietly({"/usr/bin/env", "ss", "-V"}) == 0 && can_act_as_others();
    std::string name;
    std::getline(std::ifstream("/proc/self/comm"), name);
    std::string said = tells ? "Port 8000 is taken by " + name + " (process " +
                                   std::to_string(getpid()) + "): not starting"
                             : "Port 8000 is taken";
    EXPECT_NE(demo.screen().find(said), std::string::npos) << demo.screen();
}

} // namespace