// Random dialogues, checked against the dialogue rules: answers of any bytes
// but the line feed, runs of rejected letter answers, and input that arrives
// in chunks of random sizes. They run in batches side by side, each from the
// seed TXCLIENT_TEST_SEED plus its number; set TXCLIENT_TEST_SEED to replay
// or try seeds.
#include "fake_server.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>

namespace {

constexpr int batches = 10;
constexpr int dialogues = 30; // per batch
constexpr unsigned long default_seed = 20261220;

// The seed from TXCLIENT_TEST_SEED, or the default; nothing if the setting
// is not a number.
std::optional<unsigned long> test_seed()
{
    const char *text = std::getenv("TXCLIENT_TEST_SEED");
    if (!text)
        return default_seed;
    char *end = nullptr;
    errno = 0;
    unsigned long seed = std::strtoul(text, &end, 0);
    if (end == text || *end != '\0' || errno != 0 || text[0] == '-')
        return std::nullopt;
    return seed;
}

class Generator {
  public:
    explicit Generator(unsigned long seed) : random_(seed) {}

    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

    // A byte other than the line feed, with blanks, carriage returns, NUL and
    // bytes above 0x7f well represented.
    char byte()
    {
        switch (below(8)) {
        case 0:
            return ' ';
        case 1:
            return '\r';
        case 2:
            return '\0';
        case 3:
            return static_cast<char>(0x80 + below(0x80));
        default:
            char c = static_cast<char>(below(256));
            return c == '\n' ? 'x' : c;
        }
    }

    // Empty, short, or longer than the client's 64 KiB buffer.
    std::string text()
    {
        size_t length = chance(20) ? 0 : chance(8) ? 60000 + below(80000) : 1 + below(40);
        std::string bytes;
        for (size_t i = 0; i < length; ++i)
            bytes += byte();
        return bytes;
    }

    // An answer to a letter question that none of `accepted` starts.
    std::string rejected(const std::string &accepted)
    {
        for (;;) {
            std::string answer = text();
            if (answer.empty() || accepted.find(answer[0]) == std::string::npos)
                return answer;
        }
    }

    // A run of rejected answers, then an accepted one; gives how many were
    // rejected and appends the answer lines to `input`.
    int letter_answers(const std::string &accepted, char letter, std::string &input)
    {
        int rejectedCount = static_cast<int>(below(4));
        for (int i = 0; i < rejectedCount; ++i)
            input += rejected(accepted) + '\n';
        input += letter + text() + '\n';
        return rejectedCount;
    }

    std::vector<size_t> chunks(size_t total)
    {
        std::vector<size_t> sizes;
        for (size_t sum = 0; sum < total;) {
            size_t size = chance(50) ? 1 + below(16) : 1 + below(6000);
            sizes.push_back(size);
            sum += size;
        }
        return sizes;
    }

  private:
    std::mt19937_64 random_;
};

class RandomDialogues : public testing::TestWithParam<int> {};

TEST_P(RandomDialogues, FollowTheRules)
{
    std::optional<unsigned long> setting = test_seed();
    ASSERT_TRUE(setting) << "TXCLIENT_TEST_SEED is not a number: "
                         << std::getenv("TXCLIENT_TEST_SEED");
    const unsigned long seed = *setting + static_cast<unsigned long>(GetParam());
    // The whole command, with this one seed: the batch's own follows from it.
    std::error_code error;
    std::string replay = "TXCLIENT_TEST_SEED=" + std::to_string(*setting) + " " +
                         std::filesystem::read_symlink("/proc/self/exe", error).string() +
                         " --gtest_filter='Batches/RandomDialogues.FollowTheRules/" +
                         std::to_string(GetParam()) + "'";
    std::cout << "random dialogues, batch " << GetParam() << " of seed " << *setting
              << "; replay with " << replay << std::endl;
    SCOPED_TRACE("replay with " + replay);
    Generator gen(seed);
    for (int n = 0; n < dialogues && !testing::Test::HasFailure(); ++n) {
        SCOPED_TRACE("dialogue " + std::to_string(n));
        ClientSetup setup;
        std::string line;
        for (int field = 0; field < 4; ++field) {
            std::string answer = gen.text();
            setup.input += answer + '\n';
            line += (field ? " " : "") + answer;
        }
        bool fake = gen.chance(50);
        int fakeRejected = gen.letter_answers("YN", fake ? 'Y' : 'N', setup.input);
        line += fake ? " false\n" : " true\n";
        bool rating = gen.chance(50);
        int operationRejected = gen.letter_answers("CR", rating ? 'R' : 'C', setup.input);
        line.insert(0, rating ? "N" : "M");
        if (gen.chance(20))
            setup.input.pop_back(); // the last answer may end with the input
        setup.chunkSizes = gen.chunks(setup.input.size());

        std::string reply = gen.text();
        if (gen.chance(70))
            reply.insert(gen.below(reply.size() + 1), 1, '\n');
        FakeServer server(
            {.replyTime = gen.chance(50) ? ReplyTime::afterLine : ReplyTime::afterClose,
             .reply = reply});
        ASSERT_LISTENING(server);

        ClientRun run = run_client(setup);
        std::vector<Request> requests = server.stop();

        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.err == dialogue_prompts(fakeRejected, operationRejected))
            << "standard error: " << testing::PrintToString(run.err);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].bytes == line)
            << "sent " << testing::PrintToString(requests[0].bytes) << "\nexpected "
            << testing::PrintToString(line);
        size_t lf = reply.find('\n');
        std::string firstLine = lf == std::string::npos ? reply : reply.substr(0, lf + 1);
        std::string printed = rating ? "Message from server: " + firstLine : "";
        EXPECT_TRUE(run.out == printed) << "printed " << testing::PrintToString(run.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Batches, RandomDialogues, testing::Range(0, batches));

} // namespace
