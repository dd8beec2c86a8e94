#include "transport/tls/pem.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tls {
namespace {

// A block as the test expects it: the label and the decoded bytes as text.
struct WantBlock {
    std::string label;
    std::string bytes;
    bool operator==(const WantBlock&) const = default;
    friend void PrintTo(const WantBlock& block, std::ostream* out) {
        *out << '{' << block.label << ": \"" << block.bytes << "\"}";
    }
};

std::vector<WantBlock> scan(std::string_view text) {
    std::vector<WantBlock> got;
    for (const PemBlock& block : scanPem(text)) {
        got.push_back({block.label, std::string(block.bytes.begin(), block.bytes.end())});
    }
    return got;
}

// "aGVsbG8=" is "hello", "d29ybGQ=" is "world", "Zm9v" is "foo".
struct ScanCase {
    std::string_view name;
    std::string_view text;
    std::vector<WantBlock> want;
};

const ScanCase kScanCases[] = {
    {"nothing", "", {}},
    {"text only", "subject=CN = example\nissuer=CN = example\n", {}},
    {"one block", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n",
     {{"CERTIFICATE", "hello"}}},
    {"label with spaces", "-----BEGIN RSA PRIVATE KEY-----\nZm9v\n-----END RSA PRIVATE KEY-----\n",
     {{"RSA PRIVATE KEY", "foo"}}},
    {"empty label", "-----BEGIN -----\nZm9v\n-----END -----\n", {{"", "foo"}}},
    {"empty body", "-----BEGIN FOO-----\n-----END FOO-----\n", {{"FOO", ""}}},
    {"blocks in file order, text around and between",
     "intro\n-----BEGIN B-----\nd29ybGQ=\n-----END B-----\nbetween\n"
     "-----BEGIN A-----\naGVsbG8=\n-----END A-----\ntrailer",
     {{"B", "world"}, {"A", "hello"}}},
    {"body over several lines",
     "-----BEGIN X-----\naGVs\nbG8g\nd29y\nbGQ=\n-----END X-----\n", {{"X", "hello world"}}},
    {"one-byte and two-byte tails",
     "-----BEGIN A-----\nZg==\n-----END A-----\n-----BEGIN B-----\nZm8=\n-----END B-----\n",
     {{"A", "f"}, {"B", "fo"}}},
    {"no line end after the END line", "-----BEGIN X-----\nZm9v\n-----END X-----", {{"X", "foo"}}},
    {"CRLF line ends", "-----BEGIN X-----\r\nZm9v\r\n-----END X-----\r\n", {{"X", "foo"}}},
    {"CR line ends", "-----BEGIN X-----\rZm9v\r-----END X-----\r", {{"X", "foo"}}},
    {"blanks around lines and inside the body",
     "  -----BEGIN X-----\t\n aGVs bG8=  \n\n\f-----END X----- \n", {{"X", "hello"}}},
    {"header lines dropped",
     "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00FF\n\n"
     "aGVsbG8=\n-----END EC PRIVATE KEY-----\n",
     {{"EC PRIVATE KEY", "hello"}}},
    {"header line without a blank line after it",
     "-----BEGIN X-----\nComment: hi\nZm9v\n-----END X-----\n", {{"X", "foo"}}},
    {"boundary inside a line is text",
     "see -----BEGIN X-----\nZm9v\n-----END X-----\n", {}},
    {"BEGIN line with trailing text is text",
     "-----BEGIN X----- extra\nZm9v\n-----END X-----\n", {}},

    // Malformed blocks: skipped, and the scan goes on after their BEGIN line.
    {"bad base64 character", "-----BEGIN X-----\nZm9v!\n-----END X-----\n", {}},
    {"bad base64 block between good ones",
     "-----BEGIN A-----\nZm9v\n-----END A-----\n-----BEGIN B-----\n!!!!\n-----END B-----\n"
     "-----BEGIN C-----\naGVsbG8=\n-----END C-----\n",
     {{"A", "foo"}, {"C", "hello"}}},
    {"missing padding", "-----BEGIN X-----\nZm8\n-----END X-----\n", {}},
    {"one character too many", "-----BEGIN X-----\nZm9vZ\n-----END X-----\n", {}},
    {"padding in the middle", "-----BEGIN X-----\nZg==Zm9v\n-----END X-----\n", {}},
    {"padding on the next line ends the data",
     "-----BEGIN X-----\nZg==\nZm9v\n-----END X-----\n", {}},
    {"padding too early", "-----BEGIN X-----\nZ===\n-----END X-----\n", {}},
    {"padding then a character", "-----BEGIN X-----\nZm=v\n-----END X-----\n", {}},
    {"header line after the body started",
     "-----BEGIN X-----\nZm9v\nComment: late\n-----END X-----\n", {}},
    {"missing END line", "-----BEGIN X-----\nZm9v\n", {}},
    {"END line with another label", "-----BEGIN X-----\nZm9v\n-----END Y-----\n", {}},
    {"cut short before a good block: the good block is kept",
     "-----BEGIN CERTIFICATE-----\nZm9v\n-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n",
     {{"CERTIFICATE", "hello"}}},
    {"wrong END line before a good block: the good block is kept",
     "-----BEGIN X-----\nZm9v\n-----END Y-----\n-----BEGIN Y-----\nd29ybGQ=\n-----END Y-----\n",
     {{"Y", "world"}}},
    {"broken END line: the next block's END does not close it",
     "-----BEGIN X-----\nZm9v\n-----END X----\n-----BEGIN X-----\naGVsbG8=\n-----END X-----\n",
     {{"X", "hello"}}},
};

TEST(PemScan, FindsWellFormedBlocksInFileOrder) {
    for (const ScanCase& c : kScanCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan(c.text), c.want);
    }
}

TEST(PemScan, DecodesEveryByteValue) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // All 256 byte values, as `base64 -w 64` writes them.
    const std::string_view base64 =
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
        "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f\n"
        "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P\n"
        "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/\n"
        "wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v\n"
        "8PHy8/T19vf4+fr7/P3+/w==\n";
    std::string text = "-----BEGIN DATA-----\n" + std::string(base64) + "-----END DATA-----\n";
    EXPECT_EQ(scan(text), (std::vector<WantBlock>{{"DATA", bytes}}));
}

}  // namespace
}  // namespace tls
