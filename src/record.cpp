// The record; see record.h. It grows by realloc, doubling its room, as pages
// not yet written cost nothing; where memory is short it takes just what it
// needs. Past 128 KiB the C library maps the block, and realloc moves a
// mapped block with mremap, without copying a byte, so a record of N bytes
// takes about N bytes of memory however long it grows. No step can throw.
#include "record.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace {

// From this size on the C library gives the record a mapping of its own.
constexpr size_t mapped_size = 128 << 10;

// Gives `text` room for `more` bytes beyond its size; false if memory is
// short.
bool grow(Text &text, size_t more)
{
    if (text.capacity - text.size >= more)
        return true;
    if (more > SIZE_MAX / 2 - text.size)
        return false;
    size_t needed = text.size + more;
    for (size_t capacity : {std::max<size_t>(2 * needed, 64), needed}) {
        void *bytes = std::realloc(text.bytes, capacity);
        if (bytes) {
            text.bytes = static_cast<char *>(bytes);
            text.capacity = capacity;
            return true;
        }
    }
    return false;
}

// The pages of a mapping cost more when each is faulted in by the first
// write than the write itself: the pages that `more` bytes after the size
// of a mapped `text` will write are asked for at once. Where the kernel
// cannot (before Linux 5.14), the write faults them in as before.
void populate(const Text &text, size_t more)
{
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    char *from = text.bytes + text.size;
    char *start = from - reinterpret_cast<uintptr_t>(from) % page;
    (void)madvise(start, static_cast<size_t>(from - start) + more, MADV_POPULATE_WRITE);
}

} // namespace

bool append(Text &text, std::string_view bytes)
{
    if (!grow(text, bytes.size()))
        return false;
    if (text.capacity >= mapped_size)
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
    std::free(text.bytes);
    text = {};
}
