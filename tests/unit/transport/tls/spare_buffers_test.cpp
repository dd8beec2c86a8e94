#include "transport/tls/spare_buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tls {
namespace {

void emptyKeep() {
    while (SpareBuffers::keptHere() > 0) (void)SpareBuffers::take(1);
}

TEST(SpareBuffers, AGivenBufferComesBackEmptyForARequestItFits) {
    emptyKeep();
    std::string s = SpareBuffers::take(4096);
    EXPECT_TRUE(s.empty());
    EXPECT_GE(s.capacity(), 4096u);
    s.assign(3000, 'x');
    const char* storage = s.data();
    SpareBuffers::give(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(SpareBuffers::keptHere(), 1u);
    // Too small for 8192: a fresh one, and the kept one stays.
    std::string bigger = SpareBuffers::take(8192);
    EXPECT_GE(bigger.capacity(), 8192u);
    EXPECT_EQ(SpareBuffers::keptHere(), 1u);
    std::string again = SpareBuffers::take(2048);
    EXPECT_EQ(again.data(), storage);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(SpareBuffers::keptHere(), 0u);
}

TEST(SpareBuffers, KeepsNeitherLargeNorEmptyBuffersNorMoreThanItsLimit) {
    emptyKeep();
    std::string large = SpareBuffers::take(SpareBuffers::kLargestKept + 1);
    SpareBuffers::give(large);
    EXPECT_EQ(large.capacity(), std::string().capacity());   // freed, not kept
    std::string none;
    SpareBuffers::give(none);
    EXPECT_EQ(SpareBuffers::keptHere(), 0u);

    std::vector<std::string> many;
    for (std::size_t i = 0; i < SpareBuffers::kKept + 4; ++i) many.push_back(SpareBuffers::take(4096));
    for (auto& s : many) SpareBuffers::give(s);
    EXPECT_EQ(SpareBuffers::keptHere(), SpareBuffers::kKept);
    std::size_t otherThread = 99;
    std::thread([&] { otherThread = SpareBuffers::keptHere(); }).join();
    EXPECT_EQ(otherThread, 0u);
    emptyKeep();
}

}  // namespace
}  // namespace tls
