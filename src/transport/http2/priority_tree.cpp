#include "transport/http2/priority_tree.h"

#include <algorithm>
#include <string>

namespace http2 {
namespace {
// Byte counts times weights pass 64 bits only for absurd transfers, but exactly is cheap.
__extension__ typedef unsigned __int128 Wide;
}  // namespace

PriorityTree::PriorityTree() {
    auto r = std::make_unique<Node>();
    r->id = 0;
    root = r.get();
    nodes.emplace(0, std::move(r));
}

PriorityTree::Node* PriorityTree::add(std::uint32_t id, State state) {
    auto n = std::make_unique<Node>();
    n->id = id;
    n->state = state;
    Node* raw = n.get();
    nodes.emplace(id, std::move(n));
    maxId = std::max(maxId, id);
    setParent(raw, root);
    return raw;
}

void PriorityTree::detach(Node* n) {
    if (n->parent == nullptr) return;
    auto& siblings = n->parent->children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), n));
    // The subtree's bytes leave the old ancestors' counts with it.
    for (Node* a = n->parent; a != nullptr; a = a->parent) a->subtreeBytes -= n->subtreeBytes;
    n->parent = nullptr;
}

void PriorityTree::setParent(Node* n, Node* parent) {
    detach(n);
    n->parent = parent;
    parent->children.insert(parent->children.begin(), n);
    for (Node* a = parent; a != nullptr; a = a->parent) a->subtreeBytes += n->subtreeBytes;
}

void PriorityTree::remove(Node* n) {
    // Children move to the parent one by one, each to the head of its list.
    const std::vector<Node*> kids = n->children;
    for (Node* k : kids) setParent(k, n->parent);
    detach(n);
    nodes.erase(n->id);
}

void PriorityTree::addBytes(Node* n, std::int64_t delta) {
    n->bytes += delta;
    for (Node* a = n; a != nullptr; a = a->parent) a->subtreeBytes += delta;
}

void PriorityTree::open(std::uint32_t id) {
    auto it = nodes.find(id);
    if (it == nodes.end()) {
        add(id, State::Open);
        return;
    }
    Node* n = it->second.get();
    if (n->state == State::Idle) {
        idleNodes.erase(std::find(idleNodes.begin(), idleNodes.end(), n));
        n->state = State::Open;
    }
}

void PriorityTree::reprioritize(std::uint32_t id, const PriorityParam& priority) {
    if (id == 0 || priority.streamDependency == id) return;
    auto it = nodes.find(id);
    Node* n = nullptr;
    if (it == nodes.end()) {
        if (id <= maxId) return;
        if (idleNodes.size() == kMaxIdle) {
            remove(idleNodes.front());
            idleNodes.erase(idleNodes.begin());
        }
        n = add(id, State::Idle);
        idleNodes.push_back(n);
    } else {
        n = it->second.get();
    }
    auto parentIt = nodes.find(priority.streamDependency);
    if (parentIt == nodes.end()) {
        setParent(n, root);
        n->weight = kDefaultWeight;
        return;
    }
    Node* parent = parentIt->second.get();
    // A stream made to depend on its own descendant: that descendant first takes the
    // stream's old place (RFC 7540 section 5.3.3).
    for (Node* a = parent->parent; a != nullptr; a = a->parent) {
        if (a == n) {
            setParent(parent, n->parent);
            break;
        }
    }
    if (priority.exclusive) {
        const std::vector<Node*> kids = parent->children;
        for (Node* k : kids) {
            if (k != n) setParent(k, n);
        }
    }
    setParent(n, parent);
    n->weight = priority.weight;
}

void PriorityTree::close(std::uint32_t id) {
    auto it = nodes.find(id);
    if (it == nodes.end() || id == 0) return;
    Node* n = it->second.get();
    if (n->state == State::Closed) return;
    if (n->state == State::Idle) idleNodes.erase(std::find(idleNodes.begin(), idleNodes.end(), n));
    n->state = State::Closed;
    addBytes(n, -n->bytes);
    if (closedNodes.size() == kMaxClosed) {
        remove(closedNodes.front());
        closedNodes.erase(closedNodes.begin());
    }
    closedNodes.push_back(n);
}

void PriorityTree::sortChildren(Node* n) {
    // i goes before k when both have sent nothing and i weighs at least as much; k when only
    // k has sent nothing; otherwise when bytes(i)/bytes(k) <= weight(i)/weight(k). This is no
    // strict ordering, so the sort is a plain insertion sort, whose result it fully defines.
    const auto before = [](const Node* i, const Node* k) {
        const auto bi = static_cast<Wide>(i->subtreeBytes);
        const auto bk = static_cast<Wide>(k->subtreeBytes);
        if (bi == 0 && bk == 0) return i->weight >= k->weight;
        if (bk == 0) return false;
        return bi * k->weight <= i->weight * bk;
    };
    auto& c = n->children;
    for (std::size_t i = 1; i < c.size(); ++i) {
        for (std::size_t j = i; j > 0 && before(c[j], c[j - 1]); --j) std::swap(c[j], c[j - 1]);
    }
}

std::string PriorityTree::describe(const Node* n) const {
    std::string s = std::to_string(n->id);
    if (n != root) s += "(" + std::to_string(n->weight) + ")";
    if (n->state == State::Closed) s += "x";
    if (n->state == State::Idle) s += "?";
    if (!n->children.empty()) {
        s += "[";
        for (std::size_t i = 0; i < n->children.size(); ++i) {
            if (i != 0) s += ",";
            s += describe(n->children[i]);
        }
        s += "]";
    }
    return s;
}

std::string PriorityTree::describe() const { return describe(root); }

}  // namespace http2
