// The demo server's whole service under the simulated kernel, for runs of
// events that a seeded random explorer chooses: every promise the
// simulation checks holds in each. A failure names its seed, which
// TXCLIENT_TEST_SEED replays. The runs come in shards, each a test of its
// own, so that a slow machine runs them side by side.
#include "simulation.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int runs_per_shard = 500;

// Each run's events come from the seed and the run's number alone, so
// that a run can be replayed without the ones before it.
std::vector<uint8_t> run_bytes(uint64_t seed, int run)
{
    std::seed_seq sequence{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                           static_cast<uint32_t>(run)};
    std::mt19937_64 random(sequence);
    std::vector<uint8_t> bytes(16 + random() % 4000);
    std::generate(bytes.begin(), bytes.end(), [&random] { return static_cast<uint8_t>(random()); });
    return bytes;
}

class Simulation : public testing::TestWithParam<int> {};

TEST_P(Simulation, KeepsEveryPromise)
{
    uint64_t seed = explorer_seed();
    // TXSERVER_DEMO_SIMULATION_RUN runs that run of the seed alone.
    const char *only = std::getenv("TXSERVER_DEMO_SIMULATION_RUN");
    int first = GetParam() * runs_per_shard;
    for (int run = first; run < first + runs_per_shard; ++run) {
        if (only && std::strtol(only, nullptr, 10) != run)
            continue;
        std::vector<uint8_t> bytes = run_bytes(seed, run);
        std::string broken = simulate(bytes.data(), bytes.size());
        ASSERT_EQ(broken, "")
            << "seed " << seed << " (TXCLIENT_TEST_SEED=" << seed << " replays it), run " << run
            << " (TXSERVER_DEMO_SIMULATION_RUN=" << run
            << " runs it alone, TXSERVER_DEMO_SIMULATION_TRACE=1 tells its waits)";
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, Simulation, testing::Range(0, 4));

} // namespace
