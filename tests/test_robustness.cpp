// Seeded random operation sequences against driver objects of their own: every entry point
// with arbitrary arguments and replies keeps its invariants and stays within bounds (the
// sanitizer build checks the bounds).
#include "../fuzz/ops.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

TEST(Robustness, ArbitraryOperationSequences) {
    std::mt19937 rng(20261230);
    std::vector<uint8_t> input;
    for (int round = 0; round < 1500; ++round) {
        input.resize(64 + rng() % 2048);
        for (uint8_t& b : input) b = uint8_t(rng());
        fuzzops::run(input.data(), input.size());
    }
}
