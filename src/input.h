// Standard input, read through one buffer for the whole dialogue: lines
// taken whole whatever their length, letters by their first byte, the bytes
// read ahead kept for the next question. It parses bytes that whoever feeds
// standard input controls.
#pragma once

#include "record.h"

#include <cstddef>

constexpr size_t input_buffer_size = 1 << 16; // 64 KiB

// The input, read through one buffer: a pipe or a paste may deliver several
// answers in one read, and each belongs to its own prompt. The buffer holds
// what a pipe holds, so that a long answer takes few reads; a terminal
// delivers one line per read whatever the size. Its bytes start zeroed, so
// that the dialogue's static Input is made before the program starts and
// needs no guard, which would bring in the C++ runtime's exceptions. Its
// fields are input.cpp's own.
struct Input {
    int fd = 0; // standard input
    char buffer[input_buffer_size]{};
    size_t start = 0;
    size_t end = 0;
};

// What a read of standard input brought.
enum class ReadOutcome { data, end, error };

// The outcome of reading a letter answer: its first byte, the end of input,
// or a failed read with its errno.
struct Letter {
    ReadOutcome outcome = ReadOutcome::data;
    unsigned char byte = 0;
    int error = 0;
};

// How a line answer ended.
enum class Answer { line, end, no_memory };

// Consumes input up to and including the next line feed, or to the end of
// input or a failed read, appending it without the line feed to `trans`.
// Gives whether it ended at a line feed, or that the line does not fit in
// memory.
Answer take_line(Input &in, Text &trans);

// Reads a letter answer and gives its first byte, discarding the rest of its
// line.
Letter read_letter(Input &in);

// Waits, after the end of input on a terminal, until more can be read, so
// that a terminal that reports the end at once, as one set to take no
// minimum, is not read again at once. Gives false where the terminal has
// hung up, or cannot be waited on: no more will come.
bool wait_for_more(const Input &in);
