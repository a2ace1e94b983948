// tests/fuzz/standalone_driver.cpp — runs a fuzz target without libFuzzer (gcc builds): feeds it a fixed
// number of pseudo-random inputs, half of them built from printable protocol-like bytes, with a fixed seed
// so a failure repeats. Usage: TARGET [ITERATIONS]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    long iterations = argc > 1 ? std::atol(argv[1]) : 10000;
    std::mt19937 rng(20261212);
    const char alphabet[] = "{}[]\":,|:/\\ \n\r0123456789abcdefABCDEF=+-_.KEYEX_SIG:FROM:TO:SYSTEM:ERROR:truenull";
    std::vector<uint8_t> input;
    for (long i = 0; i < iterations; ++i) {
        size_t size = rng() % (i % 100 == 0 ? 70000 : 512);
        input.resize(size);
        bool printable = (i % 2) == 0;
        for (auto& b : input) {
            b = printable ? static_cast<uint8_t>(alphabet[rng() % (sizeof(alphabet) - 1)])
                          : static_cast<uint8_t>(rng());
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("fuzz driver: %ld inputs, no crash\n", iterations);
    return 0;
}
