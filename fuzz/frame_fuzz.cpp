// libFuzzer target for the HTTP/2 frame reader and writers. The first input byte picks the
// largest payload the reader takes (0: the server's); the rest is read frame by frame until the
// reader needs more or the connection would end. Each frame the server can also write is
// written and read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "transport/http2/frame.h"

namespace {

using namespace http2;
using Bytes = std::span<const std::uint8_t>;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool same(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

// The one frame `out` holds; its spans point into `out`.
template <class T>
T readBack(const ByteBuffer& out) {
    const FrameRead r = readFrame(out.bytes());
    check(r.consumed == out.size() && std::holds_alternative<Frame>(r.outcome));
    const T* f = std::get_if<T>(&std::get<Frame>(r.outcome));
    check(f != nullptr);
    return *f;
}

Bytes payloadSpan(const Frame& f) {
    if (const auto* d = std::get_if<DataFrame>(&f)) return d->data;
    if (const auto* h = std::get_if<HeadersFrame>(&f)) return h->fragment;
    if (const auto* s = std::get_if<SettingsFrame>(&f)) return s->entries;
    if (const auto* g = std::get_if<GoawayFrame>(&f)) return g->debugData;
    if (const auto* c = std::get_if<ContinuationFrame>(&f)) return c->fragment;
    return {};
}

// A header block goes out as HEADERS and CONTINUATION frames that join back into it. The
// flag 0x2, which HEADERS does not use, repeats the fragment past two frames' worth so that
// the block gets cut.
void rewriteHeaderBlock(const HeadersFrame& h) {
    std::vector<std::uint8_t> block(h.fragment.begin(), h.fragment.end());
    while (h.header.has(0x2) && !h.fragment.empty() && block.size() <= 2 * kMaxHeaderFragment) {
        block.insert(block.end(), h.fragment.begin(), h.fragment.end());
    }
    ByteBuffer out;
    appendHeaderBlock(out, h.header.streamId, block, h.endStream());
    std::vector<std::uint8_t> joined;
    bool ended = false;
    for (std::size_t at = 0; at < out.size();) {
        check(!ended);
        const FrameRead r = readFrame(out.bytes().subspan(at));
        const Frame* f = std::get_if<Frame>(&r.outcome);
        check(f != nullptr && std::visit([&](const auto& x) { return x.header.streamId; }, *f) == h.header.streamId);
        Bytes fragment;
        if (at == 0) {
            const auto* first = std::get_if<HeadersFrame>(f);
            check(first != nullptr && !first->priority && first->endStream() == h.endStream());
            fragment = first->fragment;
            ended = first->endHeaders();
        } else {
            const auto* next = std::get_if<ContinuationFrame>(f);
            check(next != nullptr && !next->header.has(flag::EndStream));
            fragment = next->fragment;
            ended = next->endHeaders();
        }
        check(fragment.size() == kMaxHeaderFragment || (ended && fragment.size() < kMaxHeaderFragment));
        joined.insert(joined.end(), fragment.begin(), fragment.end());
        at += r.consumed;
    }
    check(ended && joined == block);
}

void rewrite(const Frame& frame) {
    ByteBuffer out;
    if (const auto* d = std::get_if<DataFrame>(&frame)) {
        appendData(out, d->header.streamId, d->data, d->endStream());
        const auto back = readBack<DataFrame>(out);
        check(back.header.streamId == d->header.streamId && back.endStream() == d->endStream() &&
              same(back.data, d->data));
    } else if (const auto* h = std::get_if<HeadersFrame>(&frame)) {
        rewriteHeaderBlock(*h);
    } else if (const auto* r = std::get_if<RstStreamFrame>(&frame)) {
        appendRstStream(out, r->header.streamId, ErrorCode{r->errorCode});
        const auto back = readBack<RstStreamFrame>(out);
        check(back.header.streamId == r->header.streamId && back.errorCode == r->errorCode);
    } else if (const auto* s = std::get_if<SettingsFrame>(&frame)) {
        std::vector<Setting> settings;
        for (std::size_t i = 0; i < s->count(); ++i) settings.push_back(s->at(i));
        s->ack() ? appendSettingsAck(out) : appendSettings(out, settings);
        const auto back = readBack<SettingsFrame>(out);
        check(back.ack() == s->ack() && same(back.entries, s->entries));
    } else if (const auto* p = std::get_if<PingFrame>(&frame)) {
        appendPingAck(out, p->data);
        const auto back = readBack<PingFrame>(out);
        check(back.ack() && back.data == p->data);
    } else if (const auto* g = std::get_if<GoawayFrame>(&frame)) {
        appendGoaway(out, g->lastStreamId, ErrorCode{g->errorCode},
                     {reinterpret_cast<const char*>(g->debugData.data()), g->debugData.size()});
        const auto back = readBack<GoawayFrame>(out);
        check(back.lastStreamId == g->lastStreamId && back.errorCode == g->errorCode &&
              same(back.debugData, g->debugData));
    } else if (const auto* w = std::get_if<WindowUpdateFrame>(&frame)) {
        appendWindowUpdate(out, w->header.streamId, w->increment);
        const auto back = readBack<WindowUpdateFrame>(out);
        check(back.header.streamId == w->header.streamId && back.increment == w->increment);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint32_t maxPayload = data[0] == 0 ? kMaxReadPayload : (data[0] - 1u) * 32;
    Bytes rest(data + 1, size - 1);
    while (true) {
        const FrameRead r = readFrame(rest, maxPayload);
        check(r.consumed <= rest.size());
        const auto header = decodeFrameHeader(rest);
        if (std::holds_alternative<NeedMore>(r.outcome)) {
            check(r.consumed == 0 && (!header || kFrameHeaderSize + header->length > rest.size()));
            return 0;
        }
        check(header.has_value());
        // A payload over the limit is judged on its header alone; anything else once whole.
        const bool oversize = header->length > maxPayload;
        const std::size_t whole = kFrameHeaderSize + (oversize ? 0 : header->length);
        for (std::size_t n = 0; n < whole; ++n) {
            check(std::holds_alternative<NeedMore>(readFrame(rest.first(n), maxPayload).outcome));
        }
        // Only a frame too large stops the reading: every other outcome consumes its frame.
        if (oversize) {
            check(std::holds_alternative<ConnectionError>(r.outcome) && r.consumed == 0);
            return 0;
        }
        check(r.consumed == whole);
        if (const auto* f = std::get_if<Frame>(&r.outcome)) {
            const FrameHeader h = std::visit([](const auto& x) { return x.header; }, *f);
            check(h.length == header->length && h.type == header->type && h.flags == header->flags &&
                  h.streamId == header->streamId);
            const Bytes s = payloadSpan(*f);
            check(s.empty() || (s.data() >= rest.data() + kFrameHeaderSize && s.data() + s.size() <= rest.data() + whole));
            rewrite(*f);
        }
        rest = rest.subspan(r.consumed);
    }
}
