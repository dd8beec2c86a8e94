#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/query.hpp>

namespace tls {

// A TCP socket whose receive tells the event loop when it has emptied the socket.
//
// Asio's receive first tries recv and waits only when that fails. Its epoll reactor is
// edge-triggered, and it keeps a flag per descriptor for "an edge may have come since the last
// operation that found nothing": a send that is cut short clears it, an edge sets it, and a
// cleared flag skips the first try. A receive clears it only at the end of the stream, so every
// request-reply exchange cost a recv that failed with EAGAIN (one syscall in five per request).
//
// Here a receive that empties the kernel's queue clears the flag too: every segment that
// arrives later raises a new edge. Two things can be left behind that raise no edge:
//   - an end of stream that came with the data: the kernel's count of bytes left (TCP_INQ)
//     says so, and such a read does not clear the flag;
//   - a reset that came with the data: nothing tells it apart from an empty queue, but it
//     fails every later send. So the first receive after such a read still tries recv at once
//     unless a send through sendSome has succeeded since (the reply to the request just
//     read, as a rule).
class ReceivingSocket : public asio::ip::tcp::socket {
public:
    explicit ReceivingSocket(asio::ip::tcp::socket&& socket)
        : asio::ip::tcp::socket(std::move(socket)),
          reactor(&asio::use_service<asio::detail::reactor>(
              asio::query(get_executor(), asio::execution::context))) {
        // Without the count of bytes left, no receive may say it emptied the queue.
        const int on = 1;
        countsLeft = is_open() && ::setsockopt(native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
    }

    // ::send on the socket. One that takes bytes shows no reset waits behind the last read.
    ssize_t sendSome(const char* data, std::size_t size, int flags) {
        const ssize_t n = ::send(native_handle(), data, size, flags);
        if (n > 0) resetPossible = false;
        return n;
    }

    // As async_receive(buffer, token), completing with (error_code, bytes): eof at the end of
    // the stream, operation_aborted when the socket closes or the operation is cancelled.
    template <typename Token>
    auto asyncReceive(asio::mutable_buffer buffer, Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
            [this, buffer](auto handler) { start(buffer, std::move(handler)); }, token);
    }

private:
    using Reactor = asio::detail::reactor;
    using IoExecutor = asio::ip::tcp::socket::executor_type;

    template <typename Handler>
    class ReceiveOp : public asio::detail::reactor_op {
    public:
        ASIO_DEFINE_HANDLER_PTR(ReceiveOp);

        ReceiveOp(ReceivingSocket& s, asio::mutable_buffer into, Handler& h, const IoExecutor& ioExecutor)
            : reactor_op(asio::error_code(), &ReceiveOp::receive, &ReceiveOp::finish),
              socket(s), buffer(into), handler(std::move(h)), work(handler, ioExecutor) {}

        // Runs only while the socket is open: closing it takes every operation off the reactor.
        static status receive(reactor_op* base) {
            auto* op = static_cast<ReceiveOp*>(base);
            if (op->buffer.size() == 0) return done;   // recv would say 0: no end of stream
            iovec iov{op->buffer.data(), op->buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            for (;;) {
                message.msg_control = control;
                message.msg_controllen = op->socket.countsLeft ? sizeof control : 0;
                const ssize_t n = ::recvmsg(op->socket.native_handle(), &message, MSG_DONTWAIT);
                if (n > 0) {
                    op->bytes_transferred_ = static_cast<std::size_t>(n);
                    if (op->bytes_transferred_ == op->buffer.size() || bytesLeft(message) != 0) return done;
                    op->socket.resetPossible = true;
                    return done_and_exhausted;
                }
                if (n == 0) {
                    op->ec_ = asio::error::eof;
                    return done_and_exhausted;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
                op->ec_ = asio::error_code(errno, asio::error::get_system_category());
                return done;
            }
        }

        // Runs the handler (owner set) or only frees the operation (the loop is shutting down).
        static void finish(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
            auto* op = static_cast<ReceiveOp*>(base);
            ptr p = {std::addressof(op->handler), op, op};
            asio::detail::handler_work<Handler, IoExecutor> work(std::move(op->work));
            // The handler may own the memory of the operation: free it from a copy.
            asio::detail::binder2<Handler, asio::error_code, std::size_t> call(op->handler, op->ec_,
                                                                                op->bytes_transferred_);
            p.h = std::addressof(call.handler_);
            p.reset();
            if (owner != nullptr) {
                asio::detail::fenced_block b(asio::detail::fenced_block::half);
                work.complete(call, call.handler_);
            }
        }

    private:
        // What the kernel's count says is left after the read; -1 when it did not say. An end
        // of stream still to be read counts as 1.
        static int bytesLeft(msghdr& message) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
                    int left;
                    std::memcpy(&left, CMSG_DATA(c), sizeof left);
                    return left;
                }
            }
            return -1;
        }

        ReceivingSocket& socket;
        asio::mutable_buffer buffer;
        Handler handler;
        asio::detail::handler_work<Handler, IoExecutor> work;
    };

    // Cancels this socket's pending receive when the handler's cancellation slot is signalled.
    struct Cancellation {
        Reactor* reactor;
        Reactor::per_descriptor_data* data;
        int fd;
        void operator()(asio::cancellation_type_t type) {
            using asio::cancellation_type;
            if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
                reactor->cancel_ops_by_key(fd, *data, Reactor::read_op, this);
        }
    };

    template <typename Handler>
    void start(asio::mutable_buffer buffer, Handler handler) {
        using Op = ReceiveOp<Handler>;
        const bool continuation = asio_handler_cont_helpers::is_continuation(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto& impl = impl_.get_implementation();
        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(*this, buffer, handler, get_executor());
        if (slot.is_connected())
            p.p->cancellation_key_ = &slot.template emplace<Cancellation>(reactor, &impl.reactor_data_, native_handle());
        // A reset may wait behind the last read, and the reactor would not try: try now.
        if (resetPossible && is_open()) {
            resetPossible = false;
            if (p.p->perform() != Op::not_done) {
                reactor->post_immediate_completion(p.p, continuation);
                p.v = p.p = nullptr;
                return;
            }
        }
        // A closed socket has no reactor data: start_op completes the operation with
        // bad_descriptor, as Asio's own receive does.
        reactor->start_op(Reactor::read_op, native_handle(), impl.reactor_data_, p.p, continuation, true);
        p.v = p.p = nullptr;
    }

    Reactor* reactor;
    bool countsLeft = false;      // the kernel reports the bytes left after each read
    bool resetPossible = false;   // the last read emptied the queue and no send has succeeded since
};

}  // namespace tls
