#pragma once

#include <atomic>
#include <cstddef>

namespace http {

// The memory that unfinished request heads of all connections hold together, and the most
// they may. A head may grow to 1 MiB and wait for its end without a time limit, so without a
// bound across connections enough slow clients would exhaust the machine's memory. Past it, an
// HTTP/1.x head that would grow further is refused with 431, and an HTTP/2 header block ends
// its connection (ENHANCE_YOUR_CALM). Shared by every worker.
class HeadBudget {
public:
    explicit HeadBudget(std::size_t limit_) : limit(limit_) {}
    HeadBudget(const HeadBudget&) = delete;
    HeadBudget& operator=(const HeadBudget&) = delete;

    // Takes `n` more bytes; false, taking nothing, when they would pass the limit.
    bool take(std::size_t n) {
        std::size_t now = held.load(std::memory_order_relaxed);
        do {
            if (n > limit - now) return false;
        } while (!held.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t n) { held.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t inUse() const { return held.load(std::memory_order_relaxed); }

    // The process's budget: a quarter of the machine's physical memory, sized at first use
    // (the server takes it at start).
    static HeadBudget& process();
    static std::size_t quarterOfMemory();

private:
    const std::size_t limit;
    std::atomic<std::size_t> held{0};
};

// What one connection holds of a budget: grows as its head does, given back when it is done.
class HeadHold {
public:
    explicit HeadHold(HeadBudget& budget_) : budget(budget_) {}
    ~HeadHold() { release(); }
    HeadHold(const HeadHold&) = delete;
    HeadHold& operator=(const HeadHold&) = delete;

    // Holds at least `total` bytes; false when the budget cannot give the rest.
    bool growTo(std::size_t total) {
        if (total <= held) return true;
        if (!budget.take(total - held)) return false;
        held = total;
        return true;
    }
    // Holds no more than `total` bytes.
    void shrinkTo(std::size_t total) {
        if (total >= held) return;
        budget.give(held - total);
        held = total;
    }
    void release() {
        // Most heads arrive in one read and hold nothing: the shared counter is left alone then.
        if (held == 0) return;
        budget.give(held);
        held = 0;
    }

private:
    HeadBudget& budget;
    std::size_t held = 0;
};

}  // namespace http
