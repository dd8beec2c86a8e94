#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "transport/http2/frame.h"

namespace http2 {

// The priority tree of RFC 7540 section 5.3, which orders the frames of streams. The tree
// holds structure, weights and the DATA bytes each node and subtree have sent; the frames
// themselves wait in queues that the caller keeps by stream ID and offers through `pick`.
//
// Nodes are open, closed or idle. A node that becomes a child goes to the head of its
// parent's child list. At most 10 closed and 10 idle nodes are kept: adding an 11th removes
// the oldest of its kind first, and its children move to its parent.
class PriorityTree {
public:
    static constexpr std::size_t kMaxClosed = 10;
    static constexpr std::size_t kMaxIdle = 10;
    static constexpr std::uint16_t kDefaultWeight = 16;

    PriorityTree();

    // A new stream: under the root with weight 16, or an idle node of its ID opened in place.
    void open(std::uint32_t id);
    // A PRIORITY frame or the priority fields of HEADERS. A self-dependency is the caller's
    // stream error; here it is ignored.
    void reprioritize(std::uint32_t id, const PriorityParam& priority);
    // The stream closed: its own bytes leave the counts of its subtree and ancestors, and it
    // is kept among the closed nodes.
    void close(std::uint32_t id);
    bool contains(std::uint32_t id) const { return nodes.contains(id); }

    // Walks the tree depth first, a node's own queue before its children; children in list
    // order when their weights are equal, else first sorted by bytes sent relative to weight
    // (the new order is kept). `offer(id)` returns -1 when the node's queue yields nothing
    // now, else the DATA bytes of the one frame it yielded, which are counted for the node and
    // its ancestors. The walk ends at the first node that yields; returns whether one did.
    // Stream 0 is the root and is offered first.
    template <class Offer>
    bool pick(Offer&& offer) {
        auto tryNode = [&](std::uint32_t id) { return static_cast<std::int64_t>(offer(id)); };
        return walk(root, tryNode);
    }

    // For tests: "id(weight)[children]" from the root, e.g. "0[3(16)[5(32)],1(16)]".
    std::string describe() const;

private:
    enum class State { Open, Closed, Idle };
    struct Node {
        std::uint32_t id;
        std::uint16_t weight = kDefaultWeight;
        State state = State::Open;
        Node* parent = nullptr;
        std::vector<Node*> children;   // head first
        std::int64_t bytes = 0;          // DATA sent from this node's own queue
        std::int64_t subtreeBytes = 0;   // DATA sent from this node and its descendants
    };

    template <class Offer>
    bool walk(Node* n, Offer& offer);

    Node* add(std::uint32_t id, State state);
    void setParent(Node* n, Node* parent);
    void detach(Node* n);
    void remove(Node* n);
    void addBytes(Node* n, std::int64_t delta);
    static void sortChildren(Node* n);
    std::string describe(const Node* n) const;

    std::unordered_map<std::uint32_t, std::unique_ptr<Node>> nodes;
    Node* root;
    std::vector<Node*> closedNodes;   // oldest first, at most kMaxClosed
    std::vector<Node*> idleNodes;     // oldest first, at most kMaxIdle
    std::uint32_t maxId = 0;
};

template <class Offer>
bool PriorityTree::walk(Node* n, Offer& offer) {
    const std::int64_t sent = offer(n->id);
    if (sent >= 0) {
        addBytes(n, sent);
        return true;
    }
    if (n->children.empty()) return false;
    bool sameWeight = true;
    for (const Node* k : n->children) sameWeight = sameWeight && k->weight == n->children.front()->weight;
    if (!sameWeight) sortChildren(n);
    // A child's walk never changes this list (a node only closes outside the walk).
    for (std::size_t i = 0; i < n->children.size(); ++i) {
        if (walk(n->children[i], offer)) return true;
    }
    return false;
}

}  // namespace http2
