// The record; see record.h.
#include "record.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The record is all that grows. While small it lives in memory from
// realloc; once it needs 128 KiB, where the C library would start mapping
// memory of its own and leave the smaller blocks behind, it moves, once, to
// an anonymous mapping, which mremap then grows in place or moves without
// copying a byte, so a record of N bytes takes about N bytes of memory
// however long it grows. Its room doubles, as pages not yet written cost
// nothing; where address space is short it takes only what it needs. No step
// of this can throw.
constexpr size_t mapped_size = 128 << 10;
constexpr size_t room_step = 1 << 16; // a whole number of pages on every system

bool is_mapped(const Text &text)
{
    return text.capacity >= mapped_size;
}

// Gives `text` room for `capacity` bytes in all; false if memory is short.
bool move_to(Text &text, size_t capacity)
{
    if (capacity < mapped_size) {
        void *bytes = std::realloc(text.bytes, capacity);
        if (!bytes)
            return false;
        text.bytes = static_cast<char *>(bytes);
    } else if (is_mapped(text)) {
        void *bytes = mremap(text.bytes, text.capacity, capacity, MREMAP_MAYMOVE);
        if (bytes == MAP_FAILED)
            return false;
        text.bytes = static_cast<char *>(bytes);
    } else {
        int anonymous = MAP_PRIVATE | MAP_ANONYMOUS;
        // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes no file
        void *bytes = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, anonymous, -1, 0);
        if (bytes == MAP_FAILED)
            return false;
        if (text.size > 0)
            std::memcpy(bytes, text.bytes, text.size);
        std::free(text.bytes);
        text.bytes = static_cast<char *>(bytes);
    }
    text.capacity = capacity;
    return true;
}

// Room for `needed` bytes, as a mapping takes it: whole steps.
size_t mapped_room(size_t needed)
{
    return (needed + room_step - 1) / room_step * room_step;
}

// Gives `text` room for `more` bytes beyond its size; false if memory is
// short.
bool grow(Text &text, size_t more)
{
    if (text.capacity - text.size >= more)
        return true;
    if (more > (SIZE_MAX - room_step) / 2 - text.size)
        return false;
    size_t needed = text.size + more;
    size_t doubled = std::max<size_t>(2 * needed, 64);
    if (doubled >= mapped_size)
        doubled = mapped_room(doubled);
    size_t exact = needed < mapped_size ? needed : mapped_room(needed);
    return move_to(text, doubled) || move_to(text, exact);
}

// The pages of a mapping cost more when each is faulted in by the first
// write than the write itself: the steps that `more` bytes after the size
// of a mapped `text` will write are asked for at once. Where the kernel
// cannot (before Linux 5.14), the write faults them in as before.
void populate(const Text &text, size_t more)
{
    size_t start = text.size / room_step * room_step;
    size_t end = std::min(text.capacity, mapped_room(text.size + more));
    (void)madvise(text.bytes + start, end - start, MADV_POPULATE_WRITE);
}

} // namespace

bool append(Text &text, std::string_view bytes)
{
    if (!grow(text, bytes.size()))
        return false;
    if (is_mapped(text))
        populate(text, bytes.size());
    bytes.copy(text.bytes + text.size, bytes.size());
    text.size += bytes.size();
    return true;
}

void set_first(Text &text, char byte)
{
    if (text.size > 0)
        text.bytes[0] = byte;
}

std::string_view view(const Text &text)
{
    return {text.bytes, text.size};
}

void release(Text &text)
{
    if (is_mapped(text))
        munmap(text.bytes, text.capacity);
    else
        std::free(text.bytes);
    text = {};
}
