#pragma once

#include <cstddef>
#include <algorithm>
#include <utility>
#include <vector>

namespace http2 {

// A first-in-first-out queue on one vector: nothing is allocated until the first push (a
// std::deque allocates on construction), which keeps idle connections and streams small.
template <class T>
class Fifo {
public:
    bool empty() const { return head == items.size(); }
    std::size_t size() const { return items.size() - head; }
    T& front() { return items[head]; }
    void push_back(T item) { items.push_back(std::move(item)); }
    void pop_front() {
        ++head;
        if (head == items.size()) {
            items.clear();
            head = 0;
        } else if (head >= 32 && head * 2 >= items.size()) {
            items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
    }
    auto begin() { return items.begin() + static_cast<std::ptrdiff_t>(head); }
    auto end() { return items.end(); }
    auto begin() const { return items.begin() + static_cast<std::ptrdiff_t>(head); }
    auto end() const { return items.end(); }
    template <class Predicate>
    void eraseIf(Predicate drop) {
        items.erase(std::remove_if(begin(), end(), drop), items.end());
    }
    // Gives the storage back.
    void release() {
        std::vector<T>().swap(items);
        head = 0;
    }

private:
    std::vector<T> items;
    std::size_t head = 0;
};

}  // namespace http2
