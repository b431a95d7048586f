// What the demo server settles at its start; see startup.h.
#include "startup.h"

#include "schedule.h"

#include <sys/resource.h>

#include <filesystem>
#include <string_view>

std::optional<std::chrono::milliseconds> time_limit_from(const char *text)
{
    if (text == nullptr)
        return std::chrono::milliseconds(2000);
    std::string_view digits(text);
    // Seven digits reach at most 9999999, which fits a long of 32 bits, so std::stol below cannot
    // throw; a sign or a blank is refused here too.
    if (digits.empty() || digits.size() > 7 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::chrono::milliseconds limit(std::stol(std::string(digits)));
    // Zero and values such as 9999999 pass the digit check and are stopped only here.
    if (limit.count() < 1 || limit > longest_limit)
        return std::nullopt;
    return limit;
}

size_t open_descriptors(size_t fallback)
{
    std::error_code error;
    size_t open = 0;
    for (std::filesystem::directory_iterator fds("/proc/self/fd", error);
         !error && fds != std::filesystem::directory_iterator(); fds.increment(error))
        ++open;
    // A listing that failed partway has counted too few, so its count is not used.
    if (error || open == 0)
        return fallback;
    // Less the folder's own, open while it is listed.
    return open - 1;
}

size_t connection_bound_now(size_t open)
{
    rlimit files{};
    // A limit that cannot be read counts as none, for which connection_bound gives
    // max_connections.
    rlim_t limit = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : RLIM_INFINITY;
    return connection_bound(limit, open);
}
