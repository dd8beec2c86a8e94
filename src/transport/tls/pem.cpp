#include "transport/tls/pem.h"

#include <cstddef>
#include <optional>

namespace tls {
namespace {

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kBoundarySuffix = "-----";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view line) {
    while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    return line;
}

// The trimmed lines of `text`; LF, CR and CRLF each end a line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(trim(text.substr(start, i - start)));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(trim(text.substr(start)));
    return lines;
}

// The label of a boundary line "<prefix><label>-----", or nothing for any other line.
std::optional<std::string_view> boundaryLabel(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size() + kBoundarySuffix.size() || !line.starts_with(prefix) ||
        !line.ends_with(kBoundarySuffix)) {
        return std::nullopt;
    }
    return line.substr(prefix.size(), line.size() - prefix.size() - kBoundarySuffix.size());
}

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes padded base64 (RFC 4648 §4) into `out`, skipping blanks between characters. Padding
// may only close the last quantum; a quantum left open is an error.
bool decodeBase64(std::string_view text, std::vector<unsigned char>& out) {
    unsigned quantum = 0;
    int filled = 0;
    int padding = 0;
    bool finished = false;
    for (char c : text) {
        if (isBlank(c)) continue;
        if (finished) return false;
        if (c == '=') {
            if (filled < 2) return false;
            ++padding;
            if (filled + padding == 4) {
                if (filled == 2) {
                    out.push_back(static_cast<unsigned char>(quantum >> 4));
                } else {
                    out.push_back(static_cast<unsigned char>(quantum >> 10));
                    out.push_back(static_cast<unsigned char>(quantum >> 2));
                }
                finished = true;
            }
            continue;
        }
        if (padding > 0) return false;
        int value = sextet(c);
        if (value < 0) return false;
        quantum = (quantum << 6) | static_cast<unsigned>(value);
        if (++filled == 4) {
            out.push_back(static_cast<unsigned char>(quantum >> 16));
            out.push_back(static_cast<unsigned char>(quantum >> 8));
            out.push_back(static_cast<unsigned char>(quantum));
            quantum = 0;
            filled = 0;
        }
    }
    return finished || filled == 0;
}

// The block whose BEGIN line is lines[begin], with `endLine` set to the index of its END line;
// nothing when the block is malformed.
std::optional<PemBlock> readBlock(const std::vector<std::string_view>& lines, std::size_t begin,
                                  std::string_view label, std::size_t& endLine) {
    std::string base64;
    bool inHeaders = true;
    for (std::size_t i = begin + 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (auto endLabel = boundaryLabel(line, kEndPrefix)) {
            PemBlock block{std::string(label), {}};
            if (*endLabel != label || !decodeBase64(base64, block.bytes)) return std::nullopt;
            endLine = i;
            return block;
        }
        if (boundaryLabel(line, kBeginPrefix)) return std::nullopt;
        // RFC 1421 header lines come before the body; a ':' inside the body is bad base64.
        if (inHeaders && line.find(':') != std::string_view::npos) continue;
        if (!line.empty()) inHeaders = false;
        base64.append(line);
    }
    return std::nullopt;
}

}  // namespace

std::vector<PemBlock> scanPem(std::string_view text) {
    std::vector<std::string_view> lines = splitLines(text);
    std::vector<PemBlock> blocks;
    std::size_t i = 0;
    while (i < lines.size()) {
        std::optional<std::string_view> label = boundaryLabel(lines[i], kBeginPrefix);
        std::size_t endLine = 0;
        std::optional<PemBlock> block;
        if (label) block = readBlock(lines, i, *label, endLine);
        if (block) {
            blocks.push_back(std::move(*block));
            i = endLine + 1;
        } else {
            ++i;
        }
    }
    return blocks;
}

}  // namespace tls
