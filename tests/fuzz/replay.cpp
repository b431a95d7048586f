// Replays inputs of the fuzz target, each file named on the command line in
// turn, without the fuzzer: so that every build's tests run the seed corpus,
// and an input that the fuzzer found can be tried again in any build. A
// broken rule ends the program with a trap.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        if (!file) {
            std::cerr << "replay: cannot read " << argv[i] << "\n";
            return 1;
        }
        std::string input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
    }
    std::cout << "replay: " << argc - 1 << " inputs, each as the rules want\n";
    return 0;
}
