// Programs held stopped right after chosen calls, so that a test acts
// between them whatever the load (tests/client/stopping_calls.cpp).
#pragma once

#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Follows a program that libstopping-calls.so stops after the calls named
// in `calls`: at each stop, `act` is given the call's name and descriptor,
// as in "close 4", and how many stops came before, and then the program is
// continued. Each stop is reported before it is made, and the next only
// once the program goes on.
class Stops {
  public:
    Stops(std::string calls, std::function<void(const std::string &, int)> act)
        : calls_(std::move(calls)), act_(std::move(act)),
          report_(testing::TempDir() + "txclient-stops-" + std::to_string(getpid())),
          library_(testing::TempDir() + "libstopping-calls-" + std::to_string(getpid()) + ".so")
    {
        // Written by the program, which may run as another user, and the
        // library loaded by it: copied beside the report, as the build's
        // folder may be closed to other users.
        unlink(report_.c_str());
        Fd report(open(report_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (report)
            fchmod(report.get(), 0666);
        std::error_code error;
        std::filesystem::copy_file(built("tests/libstopping-calls.so"), library_,
                                   std::filesystem::copy_options::overwrite_existing, error);
        chmod(library_.c_str(), 0755);
    }
    ~Stops()
    {
        if (thread_.joinable())
            thread_.join();
        unlink(report_.c_str());
        unlink(library_.c_str());
    }
    Stops(const Stops &) = delete;
    Stops &operator=(const Stops &) = delete;

    // What a program's environment needs, to stop.
    std::vector<std::string> env() const
    {
        return {"LD_PRELOAD=" + library_, "TXCLIENT_STOP_AFTER=" + calls_,
                "TXCLIENT_STOP_REPORT=" + report_};
    }

    // Follows the program `pid`, started with env(), until it ends.
    void start_following(pid_t pid)
    {
        thread_ = std::thread([this, pid] { follow(pid); });
    }

    // Sets `client` up to stop, and to be followed once it runs.
    void set_up(ClientSetup &client)
    {
        client.env = env();
        client.started = [this](pid_t pid) { start_following(pid); };
    }

  private:
    void follow(pid_t pid)
    {
        size_t read = 0;
        for (auto deadline = std::chrono::steady_clock::now() + hang_guard();
             running(pid) && std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
            std::string reported = read_file(report_);
            size_t lf = reported.find('\n', read);
            if (lf == std::string::npos || !stopped(pid))
                continue;
            act_(reported.substr(read, lf - read), stops_++);
            read = lf + 1;
            kill(pid, SIGCONT);
        }
    }

    std::string calls_;
    std::function<void(const std::string &, int)> act_;
    std::string report_;
    std::string library_;
    int stops_ = 0; // made so far
    std::thread thread_;
};
