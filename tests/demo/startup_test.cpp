// What the demo server settles at its start, in-process: its time limit as
// the environment gives it, the descriptors it has open, and its bound
// under the soft limit on open files.
#include "startup.h"

#include "schedule.h"

#include "harness.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <optional>

namespace {

struct LimitCase {
    const char *name = "";
    const char *text = nullptr;
    long limit = 0; // none where 0
};

class TimeLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(TimeLimits, AreWholeMillisecondsInRange)
{
    std::optional<std::chrono::milliseconds> limit = time_limit_from(GetParam().text);
    if (GetParam().limit == 0)
        EXPECT_EQ(limit, std::nullopt);
    else
        EXPECT_EQ(limit, std::chrono::milliseconds(GetParam().limit));
}

INSTANTIATE_TEST_SUITE_P(
    Environment, TimeLimits,
    testing::Values(LimitCase{.name = "unset", .limit = 2000},
                    LimitCase{.name = "one", .text = "1", .limit = 1},
                    LimitCase{.name = "an_hour", .text = "3600000", .limit = 3600000},
                    LimitCase{.name = "leading_zeros", .text = "0250", .limit = 250},
                    LimitCase{.name = "zero", .text = "0"},
                    LimitCase{.name = "negative", .text = "-5"},
                    LimitCase{.name = "a_word", .text = "abc"},
                    LimitCase{.name = "empty", .text = ""},
                    LimitCase{.name = "with_a_unit", .text = "100ms"},
                    LimitCase{.name = "with_a_sign", .text = "+100"},
                    LimitCase{.name = "with_a_blank", .text = " 100"},
                    LimitCase{.name = "past_an_hour", .text = "3600001"},
                    LimitCase{.name = "too_long", .text = "10000000000000"},
                    LimitCase{.name = "past_a_long", .text = "9223372036854775807"}),
    CaseName());

// The descriptors open, by asking each number up to the limit.
size_t counted_open()
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    size_t open = 0;
    for (int fd = 0; fd < static_cast<int>(std::min<rlim_t>(files.rlim_cur, 65536)); ++fd)
        open += fcntl(fd, F_GETFD) >= 0;
    return open;
}

TEST(Startup, CountsTheDescriptorsOpenWithoutItsOwn)
{
    Fd extra(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(extra);
    EXPECT_EQ(open_descriptors(0), counted_open());
}

// Restores the limit on open files when it goes.
class SoftLimit : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0); }
    void TearDown() override { setrlimit(RLIMIT_NOFILE, &saved_); }
    rlimit saved_{};
};

TEST_F(SoftLimit, BelowTheHardOneIsTheBound)
{
    if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max <= 64)
        GTEST_SKIP() << "the hard limit on open files is " << saved_.rlim_max;
    rlimit lower{64, saved_.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
    EXPECT_EQ(connection_bound_now(5), 56u);
}

} // namespace
