// The demo as a user meets it: demo/run on a terminal, one server for many
// transactions, and nothing left behind when it ends.
#include "demo_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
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
        log_ =
            testing::TempDir() + "txclient-demo-" + name + "-" + std::to_string(getpid()) + ".log";
        ASSERT_NO_REAL_SERVER();
    }
    void TearDown() override { unlink(log_.c_str()); }

    std::string log_;
    const std::string build_ = built("");
};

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
    ASSERT_TRUE(shell.started());
    shell.type("PS1='shell> '\n");
    ASSERT_TRUE(shell.wait_for("shell> "));
    shell.type("/bin/bash '" DEMO_RUN_PATH "' '" + build_ + "' '" + log_ + "'\n");
    ASSERT_TRUE(shell.wait_for("ID of transaction:\n"));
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

// The demo's server ends with the demo, however the demo ends: here its
// script is killed outright, as when a test fails or a terminal goes away.
TEST_F(DemoRun, ItsServerEndsWhenTheScriptIsKilled)
{
    {
        TerminalSession demo({"/bin/bash", DEMO_RUN_PATH, build_, log_});
        ASSERT_TRUE(demo.started());
        ASSERT_TRUE(demo.wait_for("ID of transaction:\n"));
        ASSERT_TRUE(connect_to(request_port));
    }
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

    EXPECT_NE(demo.finish(), 0);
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