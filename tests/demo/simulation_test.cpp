// The demo server's whole service under the simulated kernel, for runs of
// events that a seeded random explorer chooses: every promise the
// simulation checks holds in each. A failure names its seed, which
// TXCLIENT_TEST_SEED replays.
#include "simulation.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

TEST(Simulation, KeepsEveryPromise)
{
    uint64_t seed = explorer_seed();
    std::mt19937_64 random(seed);
    // TXSERVER_DEMO_SIMULATION_RUN runs that run of the seed alone.
    const char *only = std::getenv("TXSERVER_DEMO_SIMULATION_RUN");
    for (int run = 0; run < 2000; ++run) {
        std::vector<uint8_t> bytes(16 + random() % 4000);
        std::generate(bytes.begin(), bytes.end(),
                      [&random] { return static_cast<uint8_t>(random()); });
        if (only && std::strtol(only, nullptr, 10) != run)
            continue;
        std::string broken = simulate(bytes.data(), bytes.size());
        ASSERT_EQ(broken, "")
            << "seed " << seed << " (TXCLIENT_TEST_SEED=" << seed << " replays it), run " << run
            << " (TXSERVER_DEMO_SIMULATION_RUN=" << run
            << " runs it alone, TXSERVER_DEMO_SIMULATION_TRACE=1 tells its waits)";
    }
}

} // namespace
