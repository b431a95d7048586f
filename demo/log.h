// The demo server's log on standard output: lines queued as they happen and
// written as the reader takes them, never with a write that could wait for
// a reader, and never dropped where the log is a file.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

struct Log {
    int fd = STDOUT_FILENO; // standard output, as the log writes it
    bool isSocket = false;  // written with sends that do not wait
    bool isFile = false;    // its writes wait for no reader: nothing is dropped
    bool gone = false;      // its reader has gone: nothing more is written
    std::string text;       // lines queued
    size_t written = 0;     // how much of them has been written
    size_t dropped = 0;     // lines dropped since the log last took one
};

// Gives the log a way to standard output that never waits, without making
// the description it shares with other programs non-blocking.
void open_log(Log &log);

// Queues a line, which the log's line feed ends.
void log_line(Log &log, std::string_view line);

// Queues a line that says memory ran out, if the log itself has room left.
void log_memory_failure(Log &log, std::string_view line);

// Whether queued lines wait for the reader.
bool log_waiting(const Log &log);

// Writes what the reader takes now, without waiting.
void write_log(Log &log);
