#include "fileserver/preconditions.h"
#include "http/text.h"

#include <cstdint>
#include <optional>

#include "http/http_date.h"

namespace fileserver {
namespace {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr std::int64_t kZeroTimeSeconds = -62135596800;


bool isEtagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80; }

// The length of the entity tag (RFC 7232 section 2.3, weak prefix and quotes included) that
// `s` begins with, or 0 when it begins with none.
std::size_t entityTagLength(std::string_view s) {
    std::size_t i = s.starts_with("W/") ? 2 : 0;
    if (i >= s.size() || s[i] != '"') return 0;
    for (++i; i < s.size(); ++i) {
        if (s[i] == '"') return i + 1;
        if (!isEtagChar(static_cast<unsigned char>(s[i]))) return 0;
    }
    return 0;
}

// The If-Match / If-None-Match scan (RFC 7232 sections 3.1 and 3.2): whether a "*" is
// reached before the list ends or turns malformed. Tags are stepped over: with no ETag on
// the reply, neither the strong nor the weak comparison can match.
bool scanReachesStar(std::string_view value) {
    for (;;) {
        value = http::trimWhite(value);
        if (value.empty()) return false;
        if (value.front() == ',') {
            value.remove_prefix(1);
            continue;
        }
        if (value.front() == '*') return true;
        const std::size_t n = entityTagLength(value);
        if (n == 0) return false;
        value.remove_prefix(n);
    }
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The first value of the field, empty when the field is absent.
std::string_view firstValue(const http::Header& h, std::string_view name) {
    const std::string* v = h.get(name);
    return v == nullptr ? std::string_view() : std::string_view(*v);
}

}  // namespace

bool isZeroTime(const struct timespec& mtime) {
    return mtime.tv_sec == kZeroTimeSeconds && mtime.tv_nsec == 0;
}

bool modificationTimeUnknown(const struct timespec& mtime) {
    return isZeroTime(mtime) || (mtime.tv_sec == 0 && mtime.tv_nsec == 0);
}

Condition evalIfMatch(std::string_view value) {
    if (value.empty()) return Condition::None;
    return scanReachesStar(value) ? Condition::True : Condition::False;
}

Condition evalIfNoneMatch(std::string_view value) {
    if (value.empty()) return Condition::None;
    return scanReachesStar(value) ? Condition::False : Condition::True;
}

// tv_sec is already the modification time cut down to whole seconds: tv_nsec is never
// negative, so this holds before the epoch too.
Condition evalIfUnmodifiedSince(std::string_view value, const struct timespec& mtime) {
    if (value.empty() || modificationTimeUnknown(mtime)) return Condition::None;
    const std::optional<std::time_t> date = http::parseHttpDate(value);
    if (!date) return Condition::None;
    return mtime.tv_sec <= *date ? Condition::True : Condition::False;
}

Condition evalIfModifiedSince(std::string_view method, std::string_view value,
                              const struct timespec& mtime) {
    if (!isGetOrHead(method) || value.empty() || modificationTimeUnknown(mtime)) return Condition::None;
    const std::optional<std::time_t> date = http::parseHttpDate(value);
    if (!date) return Condition::None;
    return mtime.tv_sec <= *date ? Condition::False : Condition::True;
}

Condition evalIfModifiedSince(const http::Request& r, const struct timespec& mtime) {
    return evalIfModifiedSince(r.method, firstValue(r.header, "If-Modified-Since"), mtime);
}

Condition evalIfRange(std::string_view method, std::string_view value, const struct timespec& mtime) {
    if (!isGetOrHead(method) || value.empty()) return Condition::None;
    // An entity tag could only match a strong ETag, and file replies carry none.
    if (entityTagLength(http::trimWhite(value)) > 0) return Condition::False;
    if (isZeroTime(mtime)) return Condition::False;
    const std::optional<std::time_t> date = http::parseHttpDate(value);
    if (!date) return Condition::False;
    return *date == mtime.tv_sec ? Condition::True : Condition::False;
}

PreconditionOutcome evaluatePreconditions(const http::Request& r, const struct timespec& mtime) {
    const http::Header& h = r.header;
    Condition c = evalIfMatch(firstValue(h, "If-Match"));
    if (c == Condition::None) c = evalIfUnmodifiedSince(firstValue(h, "If-Unmodified-Since"), mtime);
    if (c == Condition::False) return {PreconditionOutcome::PreconditionFailed, {}};

    switch (evalIfNoneMatch(firstValue(h, "If-None-Match"))) {
    case Condition::False:
        return {isGetOrHead(r.method) ? PreconditionOutcome::NotModified
                                      : PreconditionOutcome::PreconditionFailed,
                {}};
    case Condition::None:
        if (evalIfModifiedSince(r.method, firstValue(h, "If-Modified-Since"), mtime) == Condition::False) {
            return {PreconditionOutcome::NotModified, {}};
        }
        break;
    case Condition::True:
        break;   // If-Modified-Since is not consulted once If-None-Match has passed.
    }

    PreconditionOutcome out{PreconditionOutcome::Proceed, std::string(firstValue(h, "Range"))};
    if (!out.range.empty() &&
        evalIfRange(r.method, firstValue(h, "If-Range"), mtime) == Condition::False) {
        out.range.clear();
    }
    return out;
}

void prepareNotModified(http::Header& h) {
    h.erase("Content-Type");
    h.erase("Content-Length");
    // An ETag is the stronger validator; beside it Last-Modified only repeats what the client has.
    if (h.get("ETag") != nullptr) h.erase("Last-Modified");
}

}  // namespace fileserver
