#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

namespace {

class PrivateNetwork : public testing::Environment {
  public:
    void SetUp() override
    {
        std::string mode = enter_private_network();
        std::cout << "txclient tests network: " << mode << std::endl;
    }
};

} // namespace

int main(int argc, char **argv)
{
    // A client that stops reading its input must not kill the test with
    // SIGPIPE; the client itself is started with the default action.
    (void)std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new PrivateNetwork);
    return RUN_ALL_TESTS();
}
