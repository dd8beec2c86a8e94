#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "http/header.h"
#include "http/request.h"

namespace fileserver {

// The result of one conditional check: None when the field is absent, empty or unusable.
enum class Condition { None, True, False };

// A modification time that stands for "not known": exactly the zero time (the first instant
// of year 1, UTC) or exactly the Unix epoch, both to the nanosecond. Last-Modified,
// If-Unmodified-Since and If-Modified-Since treat such a time as absent.
bool modificationTimeUnknown(const struct timespec& mtime);
// Only the zero time; If-Range treats the epoch as a real time.
bool isZeroTime(const struct timespec& mtime);

// If-Match: True only when the scan reaches a "*" before any malformed element; any other
// non-empty value is False, since file replies carry no ETag for a tag to match.
Condition evalIfMatch(std::string_view value);
// If-None-Match: False only when the scan reaches a "*"; any other non-empty value is True.
Condition evalIfNoneMatch(std::string_view value);
// If-Unmodified-Since: None when the value is empty, not an HTTP-date or `mtime` unknown;
// otherwise True when `mtime`, cut to whole seconds, is at or before the date.
Condition evalIfUnmodifiedSince(std::string_view value, const struct timespec& mtime);
// If-Modified-Since: None unless `method` is exactly "GET" or "HEAD", and None when the value
// is empty, not an HTTP-date or `mtime` unknown; otherwise False (not modified) when `mtime`,
// cut to whole seconds, is at or before the date.
Condition evalIfModifiedSince(std::string_view method, std::string_view value,
                              const struct timespec& mtime);
// The same, reading the first If-Modified-Since value of `r` (directory listings use this).
Condition evalIfModifiedSince(const http::Request& r, const struct timespec& mtime);
// If-Range: None unless `method` is exactly "GET" or "HEAD" and the value is not empty. A
// value that begins with an entity tag is False (there is no ETag to match). Otherwise False
// for the zero time or a value that is not an HTTP-date, True when the date and `mtime` fall in
// the same second.
Condition evalIfRange(std::string_view method, std::string_view value, const struct timespec& mtime);

struct PreconditionOutcome {
    enum Kind { Proceed, NotModified, PreconditionFailed } kind = Proceed;
    // The Range value the file reply goes on with: the first Range value, or empty when there
    // was none or If-Range dropped it. Meaningful only for Proceed.
    std::string range;
};

// Evaluates If-Match (or else If-Unmodified-Since), If-None-Match (or else If-Modified-Since)
// and If-Range of `r`, in that order, against the file's modification time. Each field counts
// by its first value; an empty first value counts as absent. NotModified asks for
// prepareNotModified and status 304; PreconditionFailed for status 412 with an empty body.
PreconditionOutcome evaluatePreconditions(const http::Request& r, const struct timespec& mtime);

// Turns the reply header into that of a 304: drops Content-Type and Content-Length, and drops
// Last-Modified only when the reply carries an ETag (file replies never do, so theirs stays).
void prepareNotModified(http::Header& h);

}  // namespace fileserver
