#include "transport/tls/record_blocks.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace tls::record_blocks {
namespace {

// Starts from an empty keep: a block taken is then a fresh one.
void emptyKeep() {
    std::vector<void*> taken;
    while (keptHere() > 0) taken.push_back(take(kMin));
    for (void* b : taken) std::free(b);
}

TEST(RecordBlocks, AGivenBlockServesTheNextRequestOfTheRange) {
    emptyKeep();
    void* first = take(16709);
    ASSERT_NE(first, nullptr);
    EXPECT_GE(::malloc_usable_size(first), kBlock);   // room for any request of the range
    std::memset(first, 0xab, kBlock);
    give(first);
    EXPECT_EQ(keptHere(), 1u);
    for (std::size_t size : {kMin, std::size_t{16712}, kBlock}) {
        void* again = take(size);
        EXPECT_EQ(again, first) << size;
        give(again);
    }
    emptyKeep();
}

TEST(RecordBlocks, OtherSizesAreNeitherKeptNorServedFromTheKeep) {
    emptyKeep();
    give(take(kMin));
    ASSERT_EQ(keptHere(), 1u);
    // Outside the range: plain malloc, and freed when given.
    for (std::size_t size : {std::size_t{1}, kMin - 1, kBlock + 100, std::size_t{65536}}) {
        void* b = take(size);
        ASSERT_NE(b, nullptr) << size;
        EXPECT_EQ(keptHere(), 1u) << size;
        give(b);
        EXPECT_EQ(keptHere(), 1u) << size;
    }
    // A block that malloc made as large as ours is kept like one of ours.
    give(std::malloc(kBlock + 1));
    EXPECT_EQ(keptHere(), 2u);
    give(nullptr);
    EXPECT_EQ(keptHere(), 2u);
    emptyKeep();
}

TEST(RecordBlocks, KeepsAtMostItsLimitAndEachThreadItsOwn) {
    emptyKeep();
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kKept + 3; ++i) blocks.push_back(take(kMin));
    EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
    for (void* b : blocks) give(b);
    EXPECT_EQ(keptHere(), kKept);
    std::size_t otherThread = 99;
    std::thread([&] { otherThread = keptHere(); }).join();
    EXPECT_EQ(otherThread, 0u);
    emptyKeep();
}

TEST(RecordBlocks, BufferGivesItsBlockBack) {
    emptyKeep();
    char* at = nullptr;
    {
        Buffer b = takeBuffer(16709);
        at = b.get();
        b[16708] = 'x';
    }
    EXPECT_EQ(keptHere(), 1u);
    EXPECT_EQ(take(kMin), at);
    std::free(at);
}

}  // namespace
}  // namespace tls::record_blocks
