// libFuzzer target for the HTTP/1.x request head parser and the chunked body decoder. The
// first input byte picks the parser's `afterPost` flag and the decoder's data limit.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "transport/http1/chunked_decoder.h"
#include "transport/http1/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t maxData = (data[0] >> 1) + 1;

    auto result = http1::parseRequestHead(input, (data[0] & 1) != 0);
    if (const auto* parsed = std::get_if<http1::ParsedHead>(&result)) {
        // A head is judged only once complete: one byte less must still need more.
        if (parsed->consumed > input.size() ||
            !std::holds_alternative<http1::NeedMore>(
                http1::parseRequestHead(input.substr(0, parsed->consumed - 1), (data[0] & 1) != 0))) {
            __builtin_trap();
        }
    } else if (const auto* error = std::get_if<http1::HeadError>(&result)) {
        (void)http1::headErrorReply(*error);
    }

    http1::ChunkedDecoder decoder;
    std::string_view rest = input;
    while (true) {
        auto step = decoder.decode(rest, maxData);
        if (step.consumed > rest.size() || step.data.size() > maxData) __builtin_trap();
        rest.remove_prefix(step.consumed);
        if (step.status != http1::ChunkedDecoder::Status::Data) break;
    }
    return 0;
}
