/*
 * Drives a priority tree directly, with no session or socket, and checks its shape, how long it
 * remembers streams that are closed or not yet open, and the order in which it picks them for
 * sending. Shape tests run a list of open, reprioritize and close calls and compare the tree's
 * text form. Order tests build a tree, then let a backlog of frames answer its picks until the
 * wanted number is reached or nothing is left.
 */
#include "transport/http2/priority_tree.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using http2::PriorityParam;
using http2::PriorityTree;

// Streams with frames waiting: each pick sends one DATA frame of `frameSize` bytes from the
// first node the walk reaches that has any left; the picked IDs make the order string.
struct Backlog {
    std::map<std::uint32_t, int> frames;
    std::int64_t frameSize = 1000;

    std::string drain(PriorityTree& tree, int picks) {
        std::string order;
        for (int i = 0; i < picks; ++i) {
            std::uint32_t picked = 0;
            // The callback answers -1 for a node with nothing to send, so the walk goes on, and
            // otherwise the bytes it sent. It takes the frame off the count itself, so a
            // successful pick costs exactly one frame.
            const bool any = tree.pick([&](std::uint32_t id) -> std::int64_t {
                auto it = frames.find(id);
                if (it == frames.end() || it->second == 0) return -1;
                --it->second;
                picked = id;
                return frameSize;
            });
            // A false pick means that no node had a frame, so the string can hold fewer IDs than
            // `picks`.
            if (!any) break;
            if (!order.empty()) order += ",";
            order += std::to_string(picked);
        }
        return order;
    }
};

TEST(PriorityTree, ShapesTheTreeAsFramesAsk) {
    struct Op {
        char kind;   // o: open, p: reprioritize, c: close
        std::uint32_t id;
        PriorityParam priority{};
    };
    struct Case {
        std::string_view name;
        std::vector<Op> ops;
        std::string want;
    };
    // The wanted text reads id(weight)[children], with x after a closed node. PriorityParam is
    // given as parent, exclusive flag, weight. In the descendant case 3 sits under 1 when 1 asks
    // for 3 as its parent: 3 first moves up to the root, then 1 goes below it, so no cycle forms.
    const Case cases[] = {
        {"new streams go to the head of the root's list", {{'o', 1}, {'o', 3}, {'o', 5}}, "0[5(16),3(16),1(16)]"},
        {"a dependency with its weight", {{'o', 1}, {'o', 3}, {'p', 3, {1, false, 200}}}, "0[1(16)[3(200)]]"},
        {"exclusive takes over the parent's children",
         {{'o', 1}, {'o', 3}, {'o', 5}, {'p', 5, {0, true, 32}}},
         "0[5(32)[1(16),3(16)]]"},
        {"a parent that is its own descendant moves up first",
         {{'o', 1}, {'o', 3}, {'p', 3, {1, false, 16}}, {'p', 1, {3, false, 16}}},
         "0[3(16)[1(16)]]"},
        {"unknown parent: root with the default weight", {{'o', 1}, {'p', 1, {99, false, 200}}}, "0[1(16)]"},
        {"self-dependency is ignored here", {{'o', 1}, {'p', 1, {1, false, 99}}}, "0[1(16)]"},
        {"priority ahead of the stream makes an idle node", {{'p', 7, {0, false, 50}}, {'o', 7}}, "0[7(50)]"},
        {"priority for an old unknown stream is ignored", {{'o', 9}, {'p', 3, {0, false, 50}}}, "0[9(16)]"},
        {"a closed node stays; its children keep it as parent",
         {{'o', 1}, {'o', 3}, {'p', 3, {1, false, 16}}, {'c', 1}},
         "0[1(16)x[3(16)]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PriorityTree tree;
        for (const Op& op : c.ops) {
            if (op.kind == 'o') tree.open(op.id);
            if (op.kind == 'p') tree.reprioritize(op.id, op.priority);
            if (op.kind == 'c') tree.close(op.id);
        }
        EXPECT_EQ(tree.describe(), c.want);
    }
}

TEST(PriorityTree, KeepsTenClosedAndTenIdleNodes) {
    PriorityTree tree;
    // Stream 1 parents streams 3..23 closed in order; the 11th closed one removes stream 3's node.
    for (std::uint32_t id = 1; id <= 25; id += 2) tree.open(id);
    // Stream 5 gets a child here, so that its later removal has a node to hand over.
    tree.reprioritize(25, {5, false, 16});
    for (std::uint32_t id = 3; id <= 23; id += 2) tree.close(id);
    EXPECT_FALSE(tree.contains(3));
    EXPECT_TRUE(tree.contains(5));
    tree.close(1);   // the 12th: stream 5 goes, and its child 25 moves to the root
    EXPECT_FALSE(tree.contains(5));
    EXPECT_NE(tree.describe().find("0[25(16)"), std::string::npos) << tree.describe();

    // These eleven nodes come from priority calls alone and are never opened. 121 is the eleventh
    // and pushes out 101, the oldest.
    PriorityTree idle;
    for (std::uint32_t id = 101; id <= 121; id += 2) idle.reprioritize(id, {0, false, 16});
    EXPECT_FALSE(idle.contains(101));
    EXPECT_TRUE(idle.contains(103));
    EXPECT_TRUE(idle.contains(121));
}

TEST(PriorityTree, PicksInPriorityOrder) {
    struct Case {
        std::string_view name;
        void (*shape)(PriorityTree&);
        std::map<std::uint32_t, int> frames;
        int picks;
        std::string want;
    };
    // With weights 32 and 16, stream 1 goes first as the heavier, then 3 because it has sent
    // nothing. At 2000 against 1000 bytes the shares are level and 3 goes again; after nine picks
    // 1 has sent six frames and 3 three. With equal weights there is no such sharing: 3 sends both
    // its frames before 1.
    const Case cases[] = {
        {"equal siblings: the newest first, then the next",
         [](PriorityTree& t) {
             t.open(1);
             t.open(3);
         },
         {{1, 2}, {3, 2}}, 4, "3,3,1,1"},
        {"the root's own queue before any stream",
         [](PriorityTree& t) { t.open(1); },
         {{0, 1}, {1, 1}}, 2, "0,1"},
        {"a parent before its children",
         [](PriorityTree& t) {
             t.open(1);
             t.open(3);
             t.reprioritize(3, {1, false, 16});
         },
         {{1, 2}, {3, 1}}, 3, "1,1,3"},
        {"weights 256 and 1 with nothing sent: the heavier first",
         [](PriorityTree& t) {
             t.open(1);
             t.open(3);
             t.reprioritize(1, {0, false, 256});
             t.reprioritize(3, {0, false, 1});
         },
         {{1, 3}, {3, 3}}, 6, "1,3,1,1,3,3"},
        {"bytes relative to weight: 2 to 1",
         [](PriorityTree& t) {
             t.open(1);
             t.open(3);
             t.reprioritize(1, {0, false, 32});
             t.reprioritize(3, {0, false, 16});
         },
         {{1, 6}, {3, 6}}, 9, "1,3,1,3,1,1,3,1,1"},
        {"a closed stream's subtree goes on",
         [](PriorityTree& t) {
             t.open(1);
             t.open(3);
             t.reprioritize(3, {1, false, 16});
             t.close(1);
         },
         {{3, 2}}, 2, "3,3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PriorityTree tree;
        c.shape(tree);
        Backlog backlog{c.frames};
        EXPECT_EQ(backlog.drain(tree, c.picks), c.want);
    }
}

}  // namespace
