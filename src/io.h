// Descriptor I/O and printing: the read and write loops that stand up to
// short, interrupted and non-blocking transfers, the lines the client prints,
// its one way of reporting a failed system call, and standard streams that
// another program left closed.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <iterator>
#include <string_view>

// A step that failed: the words its failure line starts with, the system
// call that failed and its errno. No error where nothing failed.
struct Failure {
    std::string_view words;
    std::string_view call;
    int error = 0;
};

// Reads what `fd` has, up to `size` bytes, as a blocking read would. Gives
// the byte count, 0 at the end of the stream, or -1 with errno set.
ssize_t read_some(int fd, char *buffer, size_t size);

// Writes all of `parts` to `fd` in as few writes as the stream allows. Gives
// 0 once every byte is written, or the errno of the write that failed.
int write_all(int fd, iovec *parts, size_t count);
int write_all(int fd, std::string_view bytes);

inline iovec as_part(std::string_view bytes)
{
    return {const_cast<char *>(bytes.data()), bytes.size()};
}

// Writes `parts` and a line feed to `fd` in one write where the stream takes
// it whole, so that lines on standard output and standard error keep the
// order of the steps and a pipe's reader never sees half a line. Printing
// needs no memory that could run out. A line that cannot be printed has
// nowhere else to go.
template <class... Parts> void print_line(int fd, Parts... parts)
{
    iovec line[] = {as_part(parts)..., as_part("\n")};
    write_all(fd, line, std::size(line));
}

// Prints the failure line "<words>: <call>: <error text>" on `fd`, standard
// output but where that itself failed, as in "dial tcp 127.0.0.1:8000:
// connect: connection refused", or without the call, as in "read
// /dev/stdin: is a directory".
void print_failure(Failure failure, int fd = STDOUT_FILENO);

// Gives output stream `fd` something to write to if it is closed, so that no
// socket takes its number and is written to as that stream. Gives false if
// that cannot be done.
bool fill_if_closed(int fd);
