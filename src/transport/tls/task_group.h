#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace tls {

// Coroutines started together and waited for together: whoever owns the state the tasks
// borrow calls join() before that state dies, so no task outlives it. Lives here because both
// protocol engines build on this directory. Single-threaded: every call runs on `executor`.
class TaskGroup {
public:
    explicit TaskGroup(asio::any_io_executor executor) : ex(executor) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts `task` from the executor's queue, never inside the caller. `slot`, when connected,
    // can cancel what the task awaits: the awaited operation completes with operation_aborted
    // (it never throws). `onDone` runs once the task has ended, when nothing of it touches the
    // slot's signal any more, so the signal may die there. An exception that escapes the task
    // ends only the task: tasks catch what they must report.
    void spawn(asio::awaitable<void> task, asio::cancellation_slot slot = {}, std::function<void()> onDone = {}) {
        ++running;
        auto done = [this, onDone = std::move(onDone)](std::exception_ptr) {
            if (onDone) onDone();
            if (--running == 0 && idle) idle->cancel();
        };
        if (slot.is_connected()) {
            asio::co_spawn(ex, cancellable(std::move(task)), asio::bind_cancellation_slot(slot, std::move(done)));
            return;
        }
        // A task that nobody cancels needs no frame around it: the queue alone defers it.
        asio::post(ex, [this, task = std::move(task), done = std::move(done)]() mutable {
            asio::co_spawn(ex, std::move(task), std::move(done));
        });
    }

    std::size_t size() const { return running; }

    // Completes once every task has ended.
    asio::awaitable<void> join() {
        // The timer exists only while somebody joins: a group costs little while it runs.
        if (running > 0 && !idle) idle.emplace(ex);
        while (running > 0) {
            idle->expires_at(asio::steady_timer::time_point::max());
            auto wait = idle->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            co_await std::move(wait);
        }
    }

private:
    static asio::awaitable<void> cancellable(asio::awaitable<void> task) {
        co_await asio::this_coro::throw_if_cancelled(false);
        auto executor = co_await asio::this_coro::executor;
        auto later = asio::post(executor, asio::use_awaitable);
        co_await std::move(later);
        co_await std::move(task);
    }

    asio::any_io_executor ex;
    std::optional<asio::steady_timer> idle;
    std::size_t running = 0;
};

}  // namespace tls
