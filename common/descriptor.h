// The owner of a descriptor: it closes the descriptor once, when it goes
// or when another takes its place, so that no early return, dropped
// connection or failed allocation can lose one. Shared by the demo server
// and the tests' harness.
#pragma once

#include <utility>

// Closes `fd`: the system call in the programs, an event of its own in the
// demo server's simulation.
void close_descriptor(int fd);

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other) {
            close_held();
            fd_ = other.release();
        }
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { close_held(); }

    int get() const { return fd_; }
    // Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    void close_held()
    {
        if (fd_ >= 0)
            close_descriptor(fd_);
    }

    int fd_;
};
