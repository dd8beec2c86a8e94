// HPACK micro-benchmark: our codec against nghttp2's (nghttp2_hd_*) on the same header blocks,
// in one binary and one run. Prints figures and asserts nothing; a benchmark whose library
// fails on a block is reported as skipped. The time column is per iteration, and an iteration
// is one header block (two in the Pair cases).
//
//   bench/hpack_bench.sh [Google Benchmark flags]      installs the packages, builds, runs
// or by hand:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCANOPY_BENCH=ON -DCANOPY_TESTS=OFF
//   cmake --build build/bench --target hpack_bench
//   build/bench/hpack_bench --benchmark_filter=Decode/ --benchmark_repetitions=5
//
// Names read Operation/Case[/who encoded the decoded block]/library. A request block depends
// on its encoder's choices (what it indexes, when it Huffman-codes), so every decode case runs
// on the block from each encoder, decoded by both decoders. Before the run, stderr shows what
// each block holds. The encoders choose differently (nghttp2's deflater sends :path and
// content-length without indexing, which costs it bytes and saves it table work): the
// block_bytes counter shows what each produced.

#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "http/http_date.h"
#include "transport/http2/byte_buffer.h"
#include "transport/http2/hpack/decoder.h"
#include "transport/http2/hpack/encoder.h"
#include "transport/http2/hpack/header_list.h"
#include "transport/http2/hpack/primitives.h"

namespace {

using http2::ByteBuffer;
using http2::hpack::FieldSink;
using http2::hpack::HeaderList;
using http2::hpack::HpackDecoder;
using http2::hpack::HpackEncoder;

using Bytes = std::vector<std::uint8_t>;
using FieldList = std::vector<std::pair<std::string, std::string>>;
using NvList = std::vector<nghttp2_nv>;

// Decoders and encoders that need a fresh state per block come from a pool rebuilt outside the
// timing every kPool blocks. A pause and resume leaves some of its own clock reading in the
// figures, the same for both libraries: Decode/BrowserRequestRepeat/harness-only shows how
// much per block. A larger pool spreads it thinner, but then the pool outgrows L2 and the
// blocks are decoded on cold tables (nghttp2 is 20% slower at 64, twice as slow at 256).
constexpr std::size_t kPool = 32;
// A server's Date changes once a second; on a busy connection that is once per many replies.
constexpr std::uint64_t kRepliesPerDate = 100;

// ---- header lists ---------------------------------------------------------------------------

// A Chrome-like top-level navigation on a site the browser has cookies for.
FieldList browserRequest(std::string_view path, std::string_view referer) {
    return {
        {":method", "GET"},
        {":authority", "www.example-shop.co.uk"},
        {":scheme", "https"},
        {":path", std::string(path)},
        {"sec-ch-ua", R"("Not_A Brand";v="8", "Chromium";v="120", "Google Chrome";v="120")"},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", R"("Linux")"},
        {"upgrade-insecure-requests", "1"},
        {"user-agent",
         "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"},
        {"accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
         "application/signed-exchange;v=b3;q=0.7"},
        {"sec-fetch-site", "same-origin"},
        {"sec-fetch-mode", "navigate"},
        {"sec-fetch-user", "?1"},
        {"sec-fetch-dest", "document"},
        {"referer", std::string(referer)},
        {"accept-encoding", "gzip, deflate, br"},
        {"accept-language", "en-GB,en;q=0.9,en-US;q=0.8,fr;q=0.7"},
        {"cookie",
         "session_id=3f9a1c2e7b8d4f60a1b2c3d4e5f60718; csrftoken=Zx8pQ2rT5vW9yB3nM6kL1jH4gF7dS0aA; "
         "_ga=GA1.1.1234567890.1700000000; _ga_X1Y2Z3=GS1.1.1700000000.3.1.1700000123.0.0.0; "
         "theme=dark; lang=en-GB; consent=analytics%3Dyes%26ads%3Dno"},
        {"priority", "u=0, i"},
    };
}

const FieldList kFirstRequest =
    browserRequest("/garden/tools/list.html?category=pruning&sort=price_asc&page=2&utm_source=newsletter",
                   "https://www.example-shop.co.uk/garden/index.html");
// The next click on the same connection: a new path and referer, everything else as before.
const FieldList kRepeatRequest =
    browserRequest("/garden/tools/item.html?id=48213&variant=blue&ref=list",
                   "https://www.example-shop.co.uk/garden/tools/list.html?category=pruning&sort=price_asc&page=2"
                   "&utm_source=newsletter");

NvList toNv(const FieldList& fields) {
    NvList nv;
    for (const auto& [name, value] : fields) {
        nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
}

std::string_view nameOf(const nghttp2_nv& nv) { return {reinterpret_cast<const char*>(nv.name), nv.namelen}; }
std::string_view valueOf(const nghttp2_nv& nv) { return {reinterpret_cast<const char*>(nv.value), nv.valuelen}; }

// ---- the two libraries behind the same calls --------------------------------------------------

struct Deflater {
    nghttp2_hd_deflater* d = nullptr;
    Deflater() { nghttp2_hd_deflate_new(&d, 4096); }
    ~Deflater() { nghttp2_hd_deflate_del(d); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

struct Inflater {
    nghttp2_hd_inflater* i = nullptr;
    Inflater() { nghttp2_hd_inflate_new(&i); }
    ~Inflater() { nghttp2_hd_inflate_del(i); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

// Our encoder writes into the connection's growing buffer, as the server does.
void canopyEncode(HpackEncoder& encoder, ByteBuffer& out, const NvList& fields) {
    out.clear();
    encoder.beginBlock(out);
    for (const nghttp2_nv& nv : fields) encoder.encodeField(out, nameOf(nv), valueOf(nv));
}

// nghttp2 gets a buffer large enough for any block here and no bound computation, which is
// the cheapest way to call it.
std::ptrdiff_t nghttp2Encode(Deflater& deflater, std::span<std::uint8_t> out, const NvList& fields) {
    return nghttp2_hd_deflate_hd(deflater.d, out.data(), out.size(), fields.data(), fields.size());
}

// Both decoders do this and only this with a field: add up its name and value lengths.
class SizeSink final : public FieldSink {
public:
    void onField(std::string_view name, std::string_view value) override { total += name.size() + value.size(); }
    std::size_t total = 0;
};

bool canopyDecode(HpackDecoder& decoder, std::span<const std::uint8_t> block, FieldSink& sink) {
    return decoder.decode(block, true, sink).has_value();
}

// The loop nghttp2 documents for inflating a whole block.
template <class OnField>
bool nghttp2Decode(Inflater& inflater, std::span<const std::uint8_t> block, OnField&& onField) {
    const std::uint8_t* in = block.data();
    std::size_t left = block.size();
    for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        const auto used = nghttp2_hd_inflate_hd2(inflater.i, &nv, &flags, in, left, 1);
        if (used < 0) return false;
        in += used;
        left -= static_cast<std::size_t>(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) onField(nv);
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            nghttp2_hd_inflate_end_headers(inflater.i);
            return true;
        }
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return false;
    }
}

std::size_t nghttp2DecodeSizes(Inflater& inflater, std::span<const std::uint8_t> block, bool& ok) {
    std::size_t total = 0;
    ok = nghttp2Decode(inflater, block, [&](const nghttp2_nv& nv) { total += nv.namelen + nv.valuelen; });
    return total;
}

// ---- the blocks --------------------------------------------------------------------------------

struct RequestPair {
    std::string encoder;   // "canopy" or "nghttp2"
    Bytes first, repeat;   // a fresh encoder's first block, then its second
};

std::vector<RequestPair> gPairs;
std::string gSetupProblem;   // non-empty: the benchmarks are skipped with this message

Bytes copyOf(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

RequestPair encodeWithCanopy() {
    HpackEncoder encoder;
    ByteBuffer out;
    RequestPair p{"canopy", {}, {}};
    canopyEncode(encoder, out, toNv(kFirstRequest));
    p.first = copyOf(out.bytes());
    canopyEncode(encoder, out, toNv(kRepeatRequest));
    p.repeat = copyOf(out.bytes());
    return p;
}

RequestPair encodeWithNghttp2() {
    Deflater deflater;
    Bytes buf(65536);
    RequestPair p{"nghttp2", {}, {}};
    auto n = nghttp2Encode(deflater, buf, toNv(kFirstRequest));
    if (n < 0) gSetupProblem = "nghttp2 could not encode the first request";
    p.first.assign(buf.begin(), buf.begin() + std::max<std::ptrdiff_t>(n, 0));
    n = nghttp2Encode(deflater, buf, toNv(kRepeatRequest));
    if (n < 0) gSetupProblem = "nghttp2 could not encode the repeat request";
    p.repeat.assign(buf.begin(), buf.begin() + std::max<std::ptrdiff_t>(n, 0));
    return p;
}

// What a block is made of, read with our integer primitive: representation kinds and how the
// strings are coded.
std::string describeBlock(std::span<const std::uint8_t> block) {
    using http2::hpack::readInteger;
    int staticIndexed = 0, dynamicIndexed = 0, incremental = 0, newNames = 0, withoutIndexing = 0, neverIndexed = 0,
        sizeUpdates = 0, huffman = 0, raw = 0;
    std::size_t pos = 0;
    const auto skipString = [&]() {
        const auto length = readInteger(block.subspan(pos), 7);
        ((block[pos] & 0x80) ? huffman : raw) += 1;
        pos += length.consumed + length.value;
    };
    while (pos < block.size()) {
        const std::uint8_t first = block[pos];
        int prefix = 4;
        if (first & 0x80) {
            const auto index = readInteger(block.subspan(pos), 7);
            (index.value <= 61 ? staticIndexed : dynamicIndexed) += 1;
            pos += index.consumed;
            continue;
        }
        if ((first & 0xe0) == 0x20) {
            sizeUpdates += 1;
            pos += readInteger(block.subspan(pos), 5).consumed;
            continue;
        }
        if ((first & 0xc0) == 0x40) {
            prefix = 6;
            incremental += 1;
        } else if (first & 0x10) {
            neverIndexed += 1;
        } else {
            withoutIndexing += 1;
        }
        const auto index = readInteger(block.subspan(pos), prefix);
        pos += index.consumed;
        if (index.value == 0) {
            newNames += 1;
            skipString();
        }
        skipString();
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "%4zu bytes: indexed %d static + %d dynamic; literal with indexing %d (%d new names), "
                  "without %d, never %d; size updates %d; strings %d Huffman, %d raw",
                  block.size(), staticIndexed, dynamicIndexed, incremental, newNames, withoutIndexing, neverIndexed,
                  sizeUpdates, huffman, raw);
    return line;
}

class RecordingSink final : public FieldSink {
public:
    void onField(std::string_view name, std::string_view value) override { fields.emplace_back(name, value); }
    FieldList fields;
};

// Both decoders must read each block back as the list it came from, also after a history of
// alternating first and repeat blocks, which is what the repeat cases rely on.
void checkPair(const RequestPair& p) {
    const auto fail = [&](const char* what) {
        if (gSetupProblem.empty()) gSetupProblem = std::string(what) + " (" + p.encoder + "-encoded blocks)";
    };
    HpackDecoder ours;
    Inflater theirs;
    for (int round = 0; round < 3; ++round) {
        for (const auto& [block, expected] : {std::pair{&p.first, &kFirstRequest}, {&p.repeat, &kRepeatRequest}}) {
            RecordingSink sink;
            if (!canopyDecode(ours, *block, sink) || sink.fields != *expected) fail("canopy misdecodes a block");
            FieldList got;
            const bool ok = nghttp2Decode(theirs, *block, [&](const nghttp2_nv& nv) {
                got.emplace_back(nameOf(nv), valueOf(nv));
            });
            if (!ok || got != *expected) fail("nghttp2 misdecodes a block");
        }
    }
}

// ---- decoding ------------------------------------------------------------------------------------

void setDecodeCounters(benchmark::State& state, std::span<const std::uint8_t> block, std::size_t fields) {
    state.counters["block_bytes"] = static_cast<double>(block.size());
    state.counters["fields"] = static_cast<double>(fields);
}

// First request: a fresh encoder's block refers only to static entries and literals, so one
// long-lived decoder may decode it again and again, each time inserting its entries afresh
// and evicting older ones, as a connection's first request does.
void decodeFirstCanopy(benchmark::State& state, const RequestPair* p) {
    HpackDecoder decoder;
    SizeSink sink;
    for (auto _ : state) {
        if (!canopyDecode(decoder, p->first, sink)) return state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(sink.total);
    }
    setDecodeCounters(state, p->first, kFirstRequest.size());
}

void decodeFirstNghttp2(benchmark::State& state, const RequestPair* p) {
    Inflater inflater;
    for (auto _ : state) {
        bool ok = false;
        benchmark::DoNotOptimize(nghttp2DecodeSizes(inflater, p->first, ok));
        if (!ok) return state.SkipWithError("decode failed");
    }
    setDecodeCounters(state, p->first, kFirstRequest.size());
}

// What the server does with a block: a HeaderList per stream, with its checks and copies.
void decodeFirstCanopyHeaderList(benchmark::State& state, const RequestPair* p) {
    HpackDecoder decoder;
    for (auto _ : state) {
        HeaderList list;
        if (!canopyDecode(decoder, p->first, list)) return state.SkipWithError("decode failed");
        list.finish();
        benchmark::DoNotOptimize(list.fields.data());
    }
    setDecodeCounters(state, p->first, kFirstRequest.size());
}

// Repeat request: the second block is only right for a decoder that has just decoded the
// first, and decoding it changes the table, so it cannot simply be decoded again. Each
// library gets kPool decoders primed with the first block outside the timing; the timed
// iterations decode the second block once on each, and then the pool is primed again with the
// first block (which suits a decoder whatever it holds, and leaves it as the second expects).
// The Pair cases (first then repeat on one decoder, no pause) cross-check it: Pair - First
// should come near Repeat less harness-only.
template <class Prime, class Work>
void pooled(benchmark::State& state, Prime&& prime, Work&& work) {
    prime();
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == kPool) {
            state.PauseTiming();
            prime();
            state.ResumeTiming();
            next = 0;
        }
        if (!work(next++)) return state.SkipWithError("failed");
    }
}

void decodeRepeatCanopy(benchmark::State& state, const RequestPair* p) {
    std::vector<std::unique_ptr<HpackDecoder>> pool;
    for (std::size_t i = 0; i < kPool; ++i) pool.push_back(std::make_unique<HpackDecoder>());
    SizeSink sink;
    bool primed = true;
    pooled(
        state,
        [&] {
            for (auto& d : pool) primed &= canopyDecode(*d, p->first, sink);
        },
        [&](std::size_t i) {
            const bool ok = canopyDecode(*pool[i], p->repeat, sink);
            benchmark::DoNotOptimize(sink.total);
            return ok && primed;
        });
    setDecodeCounters(state, p->repeat, kRepeatRequest.size());
}

void decodeRepeatNghttp2(benchmark::State& state, const RequestPair* p) {
    std::vector<std::unique_ptr<Inflater>> pool;
    for (std::size_t i = 0; i < kPool; ++i) pool.push_back(std::make_unique<Inflater>());
    bool primed = true;
    pooled(
        state,
        [&] {
            for (auto& d : pool) {
                bool ok = false;
                benchmark::DoNotOptimize(nghttp2DecodeSizes(*d, p->first, ok));
                primed &= ok;
            }
        },
        [&](std::size_t i) {
            bool ok = false;
            benchmark::DoNotOptimize(nghttp2DecodeSizes(*pool[i], p->repeat, ok));
            return ok && primed;
        });
    setDecodeCounters(state, p->repeat, kRepeatRequest.size());
}

void decodeRepeatHarnessOnly(benchmark::State& state) {
    std::size_t work = 0;
    pooled(
        state, [&] { benchmark::DoNotOptimize(work); },
        [&](std::size_t i) {
            benchmark::DoNotOptimize(work += i);
            return true;
        });
}

// One iteration is the connection's first two requests: the time is for two blocks.
void decodePairCanopy(benchmark::State& state, const RequestPair* p) {
    HpackDecoder decoder;
    SizeSink sink;
    for (auto _ : state) {
        if (!canopyDecode(decoder, p->first, sink) || !canopyDecode(decoder, p->repeat, sink)) {
            return state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(sink.total);
    }
    state.counters["blocks"] = 2;
}

void decodePairNghttp2(benchmark::State& state, const RequestPair* p) {
    Inflater inflater;
    for (auto _ : state) {
        bool ok1 = false, ok2 = false;
        benchmark::DoNotOptimize(nghttp2DecodeSizes(inflater, p->first, ok1));
        benchmark::DoNotOptimize(nghttp2DecodeSizes(inflater, p->repeat, ok2));
        if (!ok1 || !ok2) return state.SkipWithError("decode failed");
    }
    state.counters["blocks"] = 2;
}

// ---- encoding ------------------------------------------------------------------------------------

// Both encoders see the same lists in the same order: iteration i encodes lists(i).
struct EncodeInput {
    virtual ~EncodeInput() = default;
    virtual const NvList& at(std::uint64_t i) = 0;
};

// A connection's first request, on a fresh encoder from the pool.
struct FirstRequestInput final : EncodeInput {
    NvList nv = toNv(kFirstRequest);
    const NvList& at(std::uint64_t) override { return nv; }
};

// A long browsing session on one connection: each navigation has a new path and the previous
// page as referer, so those two are literals while the rest is indexed until it is evicted and
// sent again.
struct NavigationInput final : EncodeInput {
    static constexpr std::size_t kPages = 64;
    std::vector<FieldList> lists;
    std::vector<NvList> nv;
    NavigationInput() {
        std::string previous = "https://www.example-shop.co.uk/garden/index.html";
        for (std::size_t i = 0; i < kPages; ++i) {
            const std::string path = "/garden/tools/item.html?id=" + std::to_string(48213 + 7 * i) + "&ref=list";
            lists.push_back(browserRequest(path, previous));
            previous = "https://www.example-shop.co.uk" + path;
        }
        for (const auto& l : lists) nv.push_back(toNv(l));
    }
    const NvList& at(std::uint64_t i) override { return nv[i % kPages]; }
};

// A file reply: one of `files` files (each with its size and modification time), and a Date
// that moves on once per kRepliesPerDate replies.
struct FileReplyInput final : EncodeInput {
    std::vector<std::string> lengths, modified, dates;
    NvList nv;
    explicit FileReplyInput(std::size_t files) {
        for (std::size_t i = 0; i < files; ++i) {
            lengths.push_back(std::to_string(1000 + (i * 7919) % 250000));
            modified.push_back(http::formatHttpDate(1700000000 - static_cast<std::time_t>(i) * 86413));
        }
        for (std::time_t s = 0; s < 4096; ++s) dates.push_back(http::formatHttpDate(1710000000 + s));
        static const FieldList fixed = {{":status", "200"},
                                        {"accept-ranges", "bytes"},
                                        {"content-length", ""},
                                        {"content-type", "text/html; charset=utf-8"},
                                        {"last-modified", ""},
                                        {"date", ""}};
        nv = toNv(fixed);
    }
    const NvList& at(std::uint64_t i) override {
        const auto set = [](nghttp2_nv& field, const std::string& s) {
            field.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(s.data()));
            field.valuelen = s.size();
        };
        set(nv[2], lengths[i % lengths.size()]);
        set(nv[4], modified[i % modified.size()]);
        set(nv[5], dates[(i / kRepliesPerDate) % dates.size()]);
        return nv;
    }
};

template <class Input, class... Args>
void encodeLongLivedCanopy(benchmark::State& state, Args... args) {
    Input input(args...);
    HpackEncoder encoder;
    ByteBuffer out;
    std::uint64_t i = 0, bytes = 0;
    for (auto _ : state) {
        canopyEncode(encoder, out, input.at(i++));
        benchmark::DoNotOptimize(out.data());
        bytes += out.size();
    }
    state.counters["block_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

template <class Input, class... Args>
void encodeLongLivedNghttp2(benchmark::State& state, Args... args) {
    Input input(args...);
    Deflater deflater;
    Bytes out(65536);
    std::uint64_t i = 0, bytes = 0;
    for (auto _ : state) {
        const auto n = nghttp2Encode(deflater, out, input.at(i++));
        if (n < 0) return state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.data());
        bytes += static_cast<std::uint64_t>(n);
    }
    state.counters["block_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void encodeFirstCanopy(benchmark::State& state) {
    FirstRequestInput input;
    std::vector<std::unique_ptr<HpackEncoder>> pool(kPool);
    ByteBuffer out;
    std::uint64_t bytes = 0;
    pooled(
        state,
        [&] {
            for (auto& e : pool) e = std::make_unique<HpackEncoder>();
        },
        [&](std::size_t i) {
            canopyEncode(*pool[i], out, input.at(0));
            benchmark::DoNotOptimize(out.data());
            bytes += out.size();
            return true;
        });
    state.counters["block_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void encodeFirstNghttp2(benchmark::State& state) {
    FirstRequestInput input;
    std::vector<std::unique_ptr<Deflater>> pool(kPool);
    Bytes out(65536);
    std::uint64_t bytes = 0;
    pooled(
        state,
        [&] {
            for (auto& e : pool) e = std::make_unique<Deflater>();
        },
        [&](std::size_t i) {
            const auto n = nghttp2Encode(*pool[i], out, input.at(0));
            benchmark::DoNotOptimize(out.data());
            bytes += static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(n, 0));
            return n >= 0;
        });
    state.counters["block_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

// Each encoder's blocks for a long run of an input, read back by the other library's decoder.
template <class Input, class... Args>
void checkEncoders(const char* what, Args... args) {
    Input input(args...);
    HpackEncoder ours;
    Deflater theirs;
    HpackDecoder oursDecoding;
    Inflater theirsDecoding;
    ByteBuffer out;
    Bytes buf(65536);
    for (std::uint64_t i = 0; i < 5000 && gSetupProblem.empty(); ++i) {
        const NvList& fields = input.at(i);
        FieldList expected;
        for (const nghttp2_nv& nv : fields) expected.emplace_back(nameOf(nv), valueOf(nv));
        canopyEncode(ours, out, fields);
        FieldList got;
        if (!nghttp2Decode(theirsDecoding, out.bytes(), [&](const nghttp2_nv& nv) {
                got.emplace_back(nameOf(nv), valueOf(nv));
            }) || got != expected) {
            gSetupProblem = std::string("nghttp2 misreads canopy's ") + what + " blocks";
        }
        const auto n = nghttp2Encode(theirs, buf, fields);
        RecordingSink sink;
        if (n < 0 || !canopyDecode(oursDecoding, std::span(buf.data(), static_cast<std::size_t>(n)), sink) ||
            sink.fields != expected) {
            gSetupProblem = std::string("canopy misreads nghttp2's ") + what + " blocks";
        }
    }
}

// ---- registration and the summary ------------------------------------------------------------------

// A case's name less its last part, in registration order: the summary's rows.
std::vector<std::string> gRows;

std::pair<std::string, std::string> splitName(const std::string& name) {
    const auto slash = name.rfind('/');
    return {name.substr(0, slash), name.substr(slash + 1)};
}

template <class Fn, class... Args>
void add(const std::string& name, Fn fn, Args... args) {
    const std::string row = splitName(name).first;
    if (std::find(gRows.begin(), gRows.end(), row) == gRows.end()) gRows.push_back(row);
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        if (!gSetupProblem.empty()) return state.SkipWithError(gSetupProblem.c_str());
        fn(state, args...);
    });
}

void registerAll() {
    for (const RequestPair& p : gPairs) {
        const std::string from = "/" + p.encoder + "-encoded/";
        add("Decode/BrowserRequestFirst" + from + "canopy", decodeFirstCanopy, &p);
        add("Decode/BrowserRequestFirst" + from + "nghttp2", decodeFirstNghttp2, &p);
        add("Decode/BrowserRequestFirst" + from + "canopy+HeaderList", decodeFirstCanopyHeaderList, &p);
    }
    for (const RequestPair& p : gPairs) {
        const std::string from = "/" + p.encoder + "-encoded/";
        add("Decode/BrowserRequestRepeat" + from + "canopy", decodeRepeatCanopy, &p);
        add("Decode/BrowserRequestRepeat" + from + "nghttp2", decodeRepeatNghttp2, &p);
    }
    benchmark::RegisterBenchmark("Decode/BrowserRequestRepeat/harness-only", decodeRepeatHarnessOnly);
    for (const RequestPair& p : gPairs) {
        const std::string from = "/" + p.encoder + "-encoded/";
        add("Decode/BrowserRequestPair" + from + "canopy", decodePairCanopy, &p);
        add("Decode/BrowserRequestPair" + from + "nghttp2", decodePairNghttp2, &p);
    }
    add("Encode/BrowserRequestFirst/canopy", encodeFirstCanopy);
    add("Encode/BrowserRequestFirst/nghttp2", encodeFirstNghttp2);
    add("Encode/BrowserNavigation/canopy", encodeLongLivedCanopy<NavigationInput>);
    add("Encode/BrowserNavigation/nghttp2", encodeLongLivedNghttp2<NavigationInput>);
    for (const std::size_t files : {std::size_t{8}, std::size_t{256}}) {
        const std::string name = "Encode/FileReply/" + std::to_string(files) + "-files/";
        add(name + "canopy", encodeLongLivedCanopy<FileReplyInput, std::size_t>, files);
        add(name + "nghttp2", encodeLongLivedNghttp2<FileReplyInput, std::size_t>, files);
    }
}

// The usual console output, then one line per case with both libraries side by side: the
// median when there are repetitions, else the mean of the runs.
class SideBySide final : public benchmark::ConsoleReporter {
public:
    SideBySide() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            Figure& f = figures[run.run_name.function_name];
            if (run.error_occurred) {
                f.failed = true;
            } else if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") f.median = run.GetAdjustedRealTime();
            } else {
                f.sum += run.GetAdjustedRealTime();
                f.runs += 1;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::FILE* out = stdout;
        std::fflush(out);
        GetOutputStream().flush();
        std::fprintf(out, "\nns per block (real time; Pair rows: per two blocks)\n%-52s %9s %9s %8s %18s\n", "case",
                     "canopy", "nghttp2", "ratio", "canopy+HeaderList");
        for (const std::string& row : gRows) {
            const double ours = value(row + "/canopy"), theirs = value(row + "/nghttp2");
            const double list = value(row + "/canopy+HeaderList");
            if (ours < 0 && theirs < 0 && list < 0) continue;
            std::fprintf(out, "%-52s %9s %9s %8s %18s\n", row.c_str(), text(ours).c_str(), text(theirs).c_str(),
                         ours > 0 && theirs > 0 ? format("%.2f", ours / theirs).c_str() : "",
                         text(list).c_str());
        }
        const double harness = value("Decode/BrowserRequestRepeat/harness-only");
        if (harness >= 0) {
            std::fprintf(out, "(the Repeat rows include %.0f ns of harness: Decode/BrowserRequestRepeat/harness-only)\n",
                         harness);
        }
        std::fprintf(out, "ratio: canopy / nghttp2, below 1 when canopy is faster\n");
    }

private:
    struct Figure {
        double median = -1, sum = 0;
        int runs = 0;
        bool failed = false;
    };
    static std::string format(const char* f, double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, f, v);
        return buf;
    }
    // -1: not run (filtered out); -2: failed.
    double value(const std::string& name) const {
        const auto it = figures.find(name);
        if (it == figures.end()) return -1;
        if (it->second.failed) return -2;
        if (it->second.median >= 0) return it->second.median;
        return it->second.runs > 0 ? it->second.sum / it->second.runs : -1;
    }
    static std::string text(double v) { return v == -2 ? "failed" : v < 0 ? "" : format("%.0f", v); }

    std::map<std::string, Figure> figures;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    gPairs.push_back(encodeWithNghttp2());
    gPairs.push_back(encodeWithCanopy());
    for (const RequestPair& p : gPairs) checkPair(p);
    checkEncoders<NavigationInput>("navigation");
    checkEncoders<FileReplyInput>("file reply", std::size_t{8});
    checkEncoders<FileReplyInput>("file reply", std::size_t{256});
    std::fprintf(stderr, "Request blocks (%zu and %zu fields):\n", kFirstRequest.size(), kRepeatRequest.size());
    for (const RequestPair& p : gPairs) {
        std::fprintf(stderr, "  %-7s first  %s\n", p.encoder.c_str(), describeBlock(p.first).c_str());
        std::fprintf(stderr, "  %-7s repeat %s\n", p.encoder.c_str(), describeBlock(p.repeat).c_str());
    }
    if (!gSetupProblem.empty()) std::fprintf(stderr, "setup: %s; every case is skipped\n", gSetupProblem.c_str());
    std::fprintf(stderr, "\n");

    registerAll();
    // The summary rides on the console output; for another format use --benchmark_out.
    SideBySide reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
