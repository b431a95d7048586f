// Preloaded into the client by the allocation tests. It numbers every
// allocation the client makes from its start (malloc, calloc, realloc and
// the aligned forms), makes the one
// numbered TXCLIENT_FAIL_ALLOCATION fail as if memory were short (or the
// first of at least TXCLIENT_FAIL_ALLOCATION_OF bytes), and at
// exit writes how many there were to the file TXCLIENT_ALLOCATION_COUNT.
// Each block it gives has a guard byte right after the bytes asked for,
// checked when the block is freed or moved: a write past the end of a
// block, which the C library's allocator would let pass in silence, ends
// the program with SIGABRT.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_realloc(void *old, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *bytes);
}

namespace {

unsigned long allocations = 0;
unsigned long failing = 0; // none where 0
size_t failingSize = 0;    // none where 0
bool failedBySize = false; // the one of that size has failed

// Counts one allocation of `size` bytes; true if it is the one to fail.
bool fails(size_t size)
{
    bool bySize = failingSize != 0 && size >= failingSize && !failedBySize;
    if (++allocations != failing && !bySize)
        return false;
    failedBySize = failedBySize || bySize;
    errno = ENOMEM;
    return true;
}

// Before each block: where the C library's block starts, and the size asked
// for. After it: the guard byte.
struct Header {
    void *start;
    size_t size;
};
constexpr size_t header_size = 16; // keeps the block aligned as malloc's are
static_assert(sizeof(Header) <= header_size);
constexpr unsigned char guard = 0xa5;

Header *header_of(void *bytes)
{
    return reinterpret_cast<Header *>(static_cast<char *>(bytes) - header_size);
}

// Lays out a block of `size` bytes at `bytes`, within the C library's block
// at `start`.
void *guarded(void *start, void *bytes, size_t size)
{
    *header_of(bytes) = {start, size};
    static_cast<unsigned char *>(bytes)[size] = guard;
    return bytes;
}

void check_guard(void *bytes)
{
    Header *header = header_of(bytes);
    if (static_cast<unsigned char *>(bytes)[header->size] == guard)
        return;
    constexpr char message[] = "failing_allocator: a write past the end of a block\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    abort();
}

void *allocate(size_t alignment, size_t size)
{
    size_t before = alignment < header_size ? header_size : alignment;
    if (size > SIZE_MAX - before - 1)
        return nullptr;
    void *start = alignment <= header_size ? __libc_malloc(before + size + 1)
                                           : __libc_memalign(alignment, before + size + 1);
    return start ? guarded(start, static_cast<char *>(start) + before, size) : nullptr;
}

// What the loader and the C library allocate before the program starts is
// not the program's, and is not numbered.
[[gnu::constructor]] void begin_counting()
{
    const char *number = std::getenv("TXCLIENT_FAIL_ALLOCATION");
    failing = number ? std::strtoul(number, nullptr, 10) : 0;
    const char *size = std::getenv("TXCLIENT_FAIL_ALLOCATION_OF");
    failingSize = size ? std::strtoul(size, nullptr, 10) : 0;
    allocations = 0;
}

[[gnu::destructor]] void write_count()
{
    const char *path = std::getenv("TXCLIENT_ALLOCATION_COUNT");
    if (!path)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char digits[24];
    size_t size = 0;
    for (unsigned long n = allocations; size == 0 || n > 0; n /= 10)
        digits[size++] = static_cast<char>('0' + n % 10);
    for (size_t i = 0; i < size / 2; ++i) {
        char byte = digits[i];
        digits[i] = digits[size - 1 - i];
        digits[size - 1 - i] = byte;
    }
    if (fd >= 0) {
        (void)!write(fd, digits, size);
        close(fd);
    }
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
    return fails(size) ? nullptr : allocate(0, size);
}

void free(void *bytes)
{
    if (!bytes)
        return;
    check_guard(bytes);
    __libc_free(header_of(bytes)->start);
}

void *calloc(size_t count, size_t size)
{
    bool overflows = size != 0 && count > SIZE_MAX / size;
    if (fails(overflows ? SIZE_MAX : count * size))
        return nullptr;
    if (overflows) {
        errno = ENOMEM;
        return nullptr;
    }
    void *bytes = allocate(0, count * size);
    if (bytes)
        std::memset(bytes, 0, count * size);
    return bytes;
}

void *realloc(void *old, size_t size)
{
    if (fails(size))
        return nullptr;
    if (!old)
        return allocate(0, size);
    check_guard(old);
    Header was = *header_of(old);
    if (was.start == static_cast<char *>(old) - header_size) {
        if (size > SIZE_MAX - header_size - 1)
            return nullptr;
        void *start = __libc_realloc(was.start, header_size + size + 1);
        return start ? guarded(start, static_cast<char *>(start) + header_size, size) : nullptr;
    }
    void *bytes = allocate(0, size);
    if (bytes) {
        std::memcpy(bytes, old, was.size < size ? was.size : size);
        __libc_free(was.start);
    }
    return bytes;
}

size_t malloc_usable_size(void *bytes)
{
    return bytes ? header_of(bytes)->size : 0;
}

void *memalign(size_t alignment, size_t size)
{
    return fails(size) ? nullptr : allocate(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void **result, size_t alignment, size_t size)
{
    void *bytes = memalign(alignment, size);
    if (!bytes)
        return ENOMEM;
    *result = bytes;
    return 0;
}
}
