#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tls {

// One textual-encoding block (RFC 7468): the label of its BEGIN line and its decoded bytes.
struct PemBlock {
    std::string label;
    std::vector<unsigned char> bytes;
};

// Every well-formed PEM block of `text`, in the order in which they stand.
//
// The scan is line by line; lines end at LF, CR or CRLF, and space, tab, vertical tab and form
// feed around a line are ignored. A block is a BEGIN line "-----BEGIN <label>-----", then
// optional header lines (lines holding ':' before the first base64 line, as in "Proc-Type:
// 4,ENCRYPTED"), which are dropped, then base64 (blank lines and white space inside lines
// allowed, padding required and only at the end), then the END line "-----END <label>-----"
// with the same label. Text outside blocks is ignored; boundary markers that do not fill a line
// of their own are text.
//
// A malformed block (a character outside base64, bad padding, a header line after the base64
// started, another BEGIN line or an END line with another label before its own END line, or
// no END line at all) yields nothing, and scanning resumes on the line after its BEGIN line.
// So a broken block costs only itself: a block cut short, or one with a wrong END line, never
// swallows the well-formed blocks after it.
std::vector<PemBlock> scanPem(std::string_view text);

}  // namespace tls
