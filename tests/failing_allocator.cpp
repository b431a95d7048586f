// Preloaded into the client by the allocation tests. It numbers every
// allocation the client makes from its start (malloc, calloc, realloc, the
// aligned forms, and the mappings it asks for itself), makes the one
// numbered TXCLIENT_FAIL_ALLOCATION fail as if memory were short, and at
// exit writes how many there were to the file TXCLIENT_ALLOCATION_COUNT.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *old, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

unsigned long allocations = 0;
unsigned long failing = 0; // none where 0

// Counts one allocation; true if it is the one to fail.
bool fails()
{
    if (++allocations != failing)
        return false;
    errno = ENOMEM;
    return true;
}

// What the loader and the C library allocate before the program starts is
// not the program's, and is not numbered.
[[gnu::constructor]] void start()
{
    const char *number = std::getenv("TXCLIENT_FAIL_ALLOCATION");
    failing = number ? std::strtoul(number, nullptr, 10) : 0;
    allocations = 0;
}

[[gnu::destructor]] void finish()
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
    return fails() ? nullptr : __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    return fails() ? nullptr : __libc_calloc(count, size);
}

void *realloc(void *old, size_t size)
{
    return fails() ? nullptr : __libc_realloc(old, size);
}

void *memalign(size_t alignment, size_t size)
{
    return fails() ? nullptr : __libc_memalign(alignment, size);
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

void *mmap(void *address, size_t size, int protection, int flags, int fd, off_t offset)
{
    if (fails())
        return MAP_FAILED;
    return reinterpret_cast<void *>(
        syscall(SYS_mmap, address, size, protection, flags, fd, offset));
}

void *mremap(void *old, size_t oldSize, size_t newSize, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    void *address = (flags & MREMAP_FIXED) ? va_arg(rest, void *) : nullptr;
    va_end(rest);
    if (fails())
        return MAP_FAILED;
    return reinterpret_cast<void *>(syscall(SYS_mremap, old, oldSize, newSize, flags, address));
}
}
