// The demo server's calls on the kernel and on its clock, each standing for
// one system call and failing as it does, with -1 and errno: the server's
// build makes them those calls (system.cpp), and the tests' simulation
// makes each an event of its choosing.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>

using Clock = std::chrono::steady_clock;

Clock::time_point clock_now();

// ppoll: waits until one of `fds` is ready, `timeout` has passed (never,
// where it is null), or a signal of those `mask` lets in has come.
int wait_for(pollfd *fds, size_t count, const timespec *timeout, const sigset_t &mask);

// Whether `fd` can be written now, asked without waiting.
bool writable_now(int fd);

// accept4, non-blocking and close-on-exec, giving the far end in `peer`.
int accept_connection(int listener, sockaddr_in &peer);

ssize_t read_bytes(int fd, char *buffer, size_t size);

// A non-blocking, close-on-exec TCP socket.
int open_stream_socket();

// Binds `fd` to the address `source`, its port chosen at connect.
int bind_source(int fd, const sockaddr_in &source);

int connect_to(int fd, const sockaddr_in &address);

// send, never raising SIGPIPE, and never waiting where `dontWait`.
ssize_t send_bytes(int fd, const char *bytes, size_t size, bool dontWait);

ssize_t write_bytes(int fd, const char *bytes, size_t size);
