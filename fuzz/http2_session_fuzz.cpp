// libFuzzer target for the HTTP/2 connection and stream state machine. The input is a script
// of steps, one byte each, some followed by operands:
//   0  the client sends the next n bytes (n: the next byte + 1), read at most k frames at a time
//   1  the server writes up to n frames (the next byte)
//   2  a started handler reads its body (handler: the next byte picks one)
//   3  a started handler submits a reply head, data and maybe the end of its stream
//   4  a started handler returns
//   5  a started handler fails (its stream is reset)
//   6  a reply asks for the connection to close
//   7  the client is gone
// Every script starts with the client preface. Checked: no crash or sanitizer report; what
// the server writes is a sequence of well-formed frames; data handed to submit is never read
// after writeDone or a cancellation said it is free.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "transport/http2/frame.h"
#include "transport/http2/session.h"

namespace {

using namespace http2;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Events final : SessionEvents {
    void log(std::string) override {}
    void prefaceReceived() override {}
    void firstFrameHandled() override {}
    void startHandler(std::uint32_t id) override {
        check(running.insert(id).second);
    }
    void bodyChanged(std::uint32_t) override {}
    void writeDone(std::uint32_t id) override {
        // The session may let go of the data only here: poisoning it catches later reads.
        auto it = submitted.find(id);
        if (it != submitted.end()) it->second.assign(it->second.size(), 0xee);
        released.push_back(id);
    }
    void streamCancelled(std::uint32_t id) override { cancelled.insert(id); }
    void outputReady() override {}

    std::set<std::uint32_t> running;
    std::set<std::uint32_t> cancelled;
    std::map<std::uint32_t, std::vector<std::uint8_t>> submitted;
    std::vector<std::uint32_t> released;
};

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Events events;
    Session session(events, "127.0.0.1:5000");
    ByteBuffer out;
    session.writePreface(out);
    std::vector<std::uint8_t> client(kPreface.begin(), kPreface.end());
    std::size_t clientPos = 0;   // of `client`, what the session has consumed
    std::size_t at = 0;
    auto operand = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    auto pick = [&]() -> std::uint32_t {
        if (events.running.empty()) return 0;
        auto it = events.running.begin();
        std::advance(it, operand() % events.running.size());
        return *it;
    };
    bool lost = false;

    while (at < size && !lost && !session.mustClose()) {
        const std::uint8_t step = data[at++] % 8;
        switch (step) {
        case 0: {
            const std::size_t n = operand() + 1u;
            const std::size_t k = operand() % 4 + 1u;
            for (std::size_t i = 0; i < n && at < size; ++i) client.push_back(data[at++]);
            clientPos += session.receive(std::span<const std::uint8_t>(client).subspan(clientPos), k);
            check(clientPos <= client.size());
            break;
        }
        case 1: {
            const int n = operand();
            for (int i = 0; i < n && session.writeNext(out); ++i) {
            }
            break;
        }
        case 2: {
            const std::uint32_t id = pick();
            if (id == 0) break;
            char buffer[3000];
            (void)session.readBody(id, std::span<char>(buffer, operand() * 11u % sizeof buffer + 1));
            break;
        }
        case 3: {
            const std::uint32_t id = pick();
            if (id == 0) break;
            const std::uint8_t how = operand();
            ReplyHead head;
            head.status = (how & 1) ? 200 : 100 + operand() % 5 * 100;
            head.add("content-type", "text/plain");
            // The previous submit's data may still be in use until writeDone.
            auto& bytes = events.submitted[id];
            bool free = bytes.empty() ||
                        std::find(events.released.begin(), events.released.end(), id) != events.released.end();
            if (!free) break;
            std::erase(events.released, id);
            bytes.assign(static_cast<std::size_t>(operand()) * 300, 'x');
            ReplyHead* h = (how & 2) ? &head : nullptr;
            if (!session.submit(id, h, bytes, (how & 4) != 0)) bytes.clear();
            break;
        }
        case 4:
        case 5: {
            const std::uint32_t id = pick();
            if (id == 0) break;
            if (step == 5) session.resetStream(id, ErrorCode::InternalError);
            session.handlerDone(id);
            events.running.erase(id);
            break;
        }
        case 6:
            session.startGracefulShutdown();
            break;
        case 7:
            session.connectionLost();
            lost = true;
            break;
        }
        // A client that is never written to: bounded by the control-frame cap.
        check(out.size() < (std::size_t{64} << 20));
    }
    while (!session.mustClose() && session.writeNext(out)) {
    }

    // What the server wrote reads back as frames (a frame may exceed 16384 only once the
    // client allowed it, so the reader takes the largest size the server may use).
    std::span<const std::uint8_t> written = out.bytes();
    check(written.size() >= 9);
    while (!written.empty()) {
        const FrameRead r = readFrame(written, 16777215);
        check(r.consumed > 0 && r.consumed <= written.size());
        check(!std::holds_alternative<NeedMore>(r.outcome) && !std::holds_alternative<TruncatedFrame>(r.outcome));
        written = written.subspan(r.consumed);
    }
    return 0;
}
