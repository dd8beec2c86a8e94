#pragma once

#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>

namespace http {

// A request's cancellation: raised by the transport when the client has gone away or reset
// the stream. A handler may poll `raised()`; a handler task started with `slot()` bound to it
// is also woken from whatever asynchronous operation it awaits, which then completes with
// operation_aborted.
class Cancellation {
public:
    Cancellation() = default;
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    bool raised() const { return flag; }
    void raise() {
        if (flag) return;
        flag = true;
        signal.emit(asio::cancellation_type::terminal);
    }
    asio::cancellation_slot slot() { return signal.slot(); }

private:
    bool flag = false;
    asio::cancellation_signal signal;
};

}  // namespace http
