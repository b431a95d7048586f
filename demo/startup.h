// What the demo server settles once, at its start: its time limit, read
// from the environment, and how many connections it may hold under its
// limit on open files.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

// The longest time limit it takes: an hour.
constexpr std::chrono::milliseconds longest_limit{3600000};

// The time limit that `text` gives, the default (2000 ms) where there is
// none: a whole number of milliseconds, digits only, from 1 to
// `longest_limit`. Nothing where `text` is anything else.
std::optional<std::chrono::milliseconds> time_limit_from(const char *text);

// How many descriptors are open now, those it was started with included,
// as /proc/self/fd lists them; `fallback` where it cannot tell.
size_t open_descriptors(size_t fallback);

// How many request connections it may hold under its soft limit on open
// files, with `open` descriptors open now.
size_t connection_bound_now(size_t open);
