// Drives the HPACK encoder or decoder a line at a time, so that tests can hold them against
// another implementation:
//   hpack_tool encode [--no-huffman]
//     reads header lists, one a line: fields separated by spaces, each NAME:VALUE in hex (either
//     side may be empty; an empty line is an empty list). A line "size N" hands the encoder a
//     SETTINGS_HEADER_TABLE_SIZE of N before the next block. Prints each block in hex.
//   hpack_tool decode
//     reads header blocks in hex, one a line, spaces cutting a block into fragments. Prints "ok"
//     and the fields as NAME:VALUE in hex, or "error" and why, and then stops: the connection
//     would end there.
// One encoder or decoder serves all the lines, as one connection's does.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http2/byte_buffer.h"
#include "transport/http2/hpack/decoder.h"
#include "transport/http2/hpack/encoder.h"

namespace {

using namespace http2::hpack;

std::optional<std::string> fromHex(std::string_view hex) {
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return out;
}

void appendHex(std::string& out, std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const char c : bytes) {
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 15];
    }
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = std::min(line.find(' '), line.size());
        out.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return out;
}

int fail(std::string_view why, std::string_view line) {
    std::cerr << "hpack_tool: " << why << ": " << line << "\n";
    return 2;
}

int encode(bool huffman) {
    HpackEncoder encoder;
    encoder.setHuffman(huffman);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.starts_with("size ")) {
            std::uint32_t size = 0;
            const char* end = line.data() + line.size();
            if (std::from_chars(line.data() + 5, end, size).ptr != end) return fail("not a table size", line);
            encoder.setMaxTableSize(size);
            continue;
        }
        http2::ByteBuffer block;
        encoder.beginBlock(block);
        for (const std::string_view field : words(line)) {
            const auto colon = field.find(':');
            const auto name = fromHex(field.substr(0, colon));
            const auto value = colon == std::string_view::npos ? std::nullopt : fromHex(field.substr(colon + 1));
            if (!name || !value) return fail("not NAME:VALUE in hex", field);
            encoder.encodeField(block, *name, *value);
        }
        std::string out;
        appendHex(out, {reinterpret_cast<const char*>(block.data()), block.size()});
        std::cout << out << std::endl;
    }
    return 0;
}

const char* errorName(DecodeError e) {
    switch (e) {
    case DecodeError::BadIndex: return "bad index";
    case DecodeError::IntegerOverflow: return "integer overflow";
    case DecodeError::StringTooLong: return "string too long";
    case DecodeError::BadHuffman: return "bad huffman";
    case DecodeError::TableSizeTooLarge: return "table size too large";
    case DecodeError::LateTableSizeUpdate: return "late table size update";
    case DecodeError::Truncated: return "truncated";
    }
    return "unknown";
}

class Printer final : public FieldSink {
public:
    void onField(std::string_view name, std::string_view value) override {
        text += ' ';
        appendHex(text, name);
        text += ':';
        appendHex(text, value);
    }
    std::string text = "ok";
};

int decode() {
    HpackDecoder decoder;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto fragments = words(line);
        Printer printer;
        // An empty line is an empty block, decoded all the same.
        for (std::size_t i = 0; i < fragments.size() || i == 0; ++i) {
            const auto bytes = fragments.empty() ? std::optional<std::string>("") : fromHex(fragments[i]);
            if (!bytes) return fail("not hex", fragments[i]);
            const std::span fragment(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
            const auto result = decoder.decode(fragment, i + 1 >= fragments.size(), printer);
            if (!result) {
                std::cout << "error " << errorName(result.error()) << std::endl;
                return 0;
            }
        }
        std::cout << printer.text << std::endl;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "encode" && argc <= 3) {
        const std::string_view option = argc == 3 ? argv[2] : "";
        if (option.empty() || option == "--no-huffman") return encode(option.empty());
    }
    if (mode == "decode" && argc == 2) return decode();
    std::cerr << "usage: hpack_tool encode [--no-huffman] | hpack_tool decode\n";
    return 2;
}
