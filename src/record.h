// The record: the byte string of the answers that the dialogue builds and
// an operation sends, the one thing in the client that grows. How it grows
// and where its memory comes from are in record.cpp.
#pragma once

#include <cstddef>
#include <string_view>

// A record. Its fields are record.cpp's own: the other files go through the
// functions below, which cannot write past its room. No step can throw.
struct Text {
    char *bytes = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

// Appends `bytes`, growing the record as needed; false, with the record as
// it was, if memory is short.
bool append(Text &text, std::string_view bytes);

// Replaces the first byte of a record that has one.
void set_first(Text &text, char byte);

std::string_view view(const Text &text);

// Gives the record's memory back; it is empty again.
void release(Text &text);
