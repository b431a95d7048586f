// The fuzz target for the demo server's whole service under the simulated
// kernel: the input's bytes choose the events, one after another. A broken
// promise is printed and ends the program with a trap, so that the input is
// kept.
#include "simulation.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The simulation fails the service's allocations through an operator new of
// its own, over malloc; the fuzzer's runtime frees some of its own memory
// through it, which the address sanitizer would take for a mismatch.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer asks for it by this name
extern "C" const char *__asan_default_options()
{
    return "alloc_dealloc_mismatch=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string broken = simulate(data, size);
    if (!broken.empty()) {
        (void)std::fprintf(stderr, "demo service: %s\n", broken.c_str());
        __builtin_trap();
    }
    return 0;
}
