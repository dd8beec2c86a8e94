/*
 * Pins how conditional request fields decide between sending a file, answering that it is not
 * modified and refusing the request. The tables first check each field's rule alone as a three-way
 * Condition, where None means the field has no say. A further table then runs whole requests
 * through evaluatePreconditions, which combines those rules in a fixed order and also settles
 * whether the Range value survives. The last tests cover which modification times count as unknown
 * and which header fields a not-modified reply keeps.
 */
#include "fileserver/preconditions.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "http/http_date.h"

namespace {

using fileserver::Condition;
using fileserver::PreconditionOutcome;

// The file's modification time in most rows: a second with a fraction, so that "cut to whole
// seconds" is exercised everywhere.
constexpr std::time_t kSeconds = 784111777;
// HTTP dates have no fractions. Compared uncut, 784111777.5 would be later than kAt, and a client
// sending back the very date it was given would be told that the file had changed.
constexpr struct timespec kMtime = {kSeconds, 500000000};
constexpr struct timespec kEpoch = {0, 0};
// Falls in the same whole second as kEpoch, yet counts as a known time. The pair shows that the
// unknown check has to look at the nanoseconds before they are cut off.
constexpr struct timespec kEpochPlus1ns = {0, 1};
// The second value that stands for an unknown time. Unlike kEpoch, it also fails If-Range when the
// date sent is exactly this one.
constexpr struct timespec kZeroTime = {-62135596800, 0};

// One second is the smallest step an HTTP date can express, so kBefore and kAfter are the nearest
// dates on either side of the file's time and catch a comparison that is off by one.
const std::string kAt = http::formatHttpDate(kSeconds);
const std::string kBefore = http::formatHttpDate(kSeconds - 1);
const std::string kAfter = http::formatHttpDate(kSeconds + 1);
const std::string kEpochDate = http::formatHttpDate(0);
const std::string kBeforeEpoch = http::formatHttpDate(-1);

struct ScanCase {
    std::string_view name;
    std::string_view value;
    // True lets the request go on and False makes it fail. The evaluator receives only the field
    // value and no tag of the file, so a star is the only thing that can match.
    Condition ifMatch;
    // The opposite of ifMatch in each row with a value: False means that something matched, so the
    // file is not to be sent as usual.
    Condition ifNoneMatch;
};

// The scan skips white space and commas, steps over well-formed tags, and ends at the first star
// or at the first thing it cannot read. For "a", b, * with a quoted a, it passes the tag, stops at
// the bare b and never sees the star, so If-Match is False. Commas between tags are optional. A
// value of only blanks is not empty, so it counts as a present list without a match.
const ScanCase kScanCases[] = {
    {"empty counts as absent", "", Condition::None, Condition::None},
    {"star", "*", Condition::True, Condition::False},
    {"star in white space", " \t\r\n* \t", Condition::True, Condition::False},
    {"star followed by text", "*abc", Condition::True, Condition::False},
    {"only white space", " \t ", Condition::False, Condition::True},
    {"only commas", " , ,,", Condition::False, Condition::True},
    {"strong tag", "\"abc\"", Condition::False, Condition::True},
    {"weak tag", "W/\"abc\"", Condition::False, Condition::True},
    {"empty tag", "\"\"", Condition::False, Condition::True},
    {"tag, comma, star", "\"abc\", *", Condition::True, Condition::False},
    {"weak tag, comma, star", "W/\"abc\",*", Condition::True, Condition::False},
    {"empty tag, star", "\"\",*", Condition::True, Condition::False},
    {"leading commas before star", ",,, *", Condition::True, Condition::False},
    {"tag directly followed by star", "\"abc\"*", Condition::True, Condition::False},
    {"two tags without comma, star", "\"a\" \"b\", *", Condition::True, Condition::False},
    {"white space around commas", "\"a\"\t,\r\n ,  *", Condition::True, Condition::False},
    {"bytes above 0x7f in a tag", "\"\x80\xff\", *", Condition::True, Condition::False},
    {"unquoted tag stops before star", "abc, *", Condition::False, Condition::True},
    {"lower-case weak prefix stops", "w/\"abc\", *", Condition::False, Condition::True},
    {"weak prefix without quote stops", "W/abc, *", Condition::False, Condition::True},
    {"space inside a tag stops", "\"a b\", *", Condition::False, Condition::True},
    {"DEL inside a tag stops", "\"a\x7f\", *", Condition::False, Condition::True},
    {"unterminated tag stops", "\"abc, *", Condition::False, Condition::True},
    {"semicolon after a tag stops", "\"abc\"; *", Condition::False, Condition::True},
    {"malformed after a good tag stops", "\"a\", b, *", Condition::False, Condition::True},
};

TEST(EntityTagScan, IfMatchAndIfNoneMatch) {
    for (const auto& c : kScanCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileserver::evalIfMatch(c.value), c.ifMatch);
        EXPECT_EQ(fileserver::evalIfNoneMatch(c.value), c.ifNoneMatch);
    }
}

struct DateRuleCase {
    std::string_view name;
    std::string_view method;
    // Owned rather than a view, because some rows compute their date in place and a view could
    // outlive that result.
    std::string value;
    struct timespec mtime;
    Condition ifUnmodifiedSince;   // the method does not matter to this one
    // False means not modified since the date. Methods other than GET and HEAD give None, and the
    // comparison is case-sensitive, so "get" gives None too.
    Condition ifModifiedSince;
    // Needs the exact second, not just a date late enough: kAfter satisfies If-Unmodified-Since
    // but is False here. Text that is not a date is False as well, where the two other rules
    // ignore it with None.
    Condition ifRange;
};

// The RFC 850 and asctime rows spell out kSeconds, 08:49:37 on 6 November 1994, so all three date
// formats must parse to the same second. At the epoch the first two rules give None, while
// If-Range still compares and accepts the equal date. In the last row, -1 s plus 999999999 ns lies
// one nanosecond before the epoch; cutting must go down to -1, since rounding to 0 would make the
// file look newer than its date.
const DateRuleCase kDateRuleCases[] = {
    {"date at the second", "GET", kAt, kMtime, Condition::True, Condition::False, Condition::True},
    {"date a second earlier", "GET", kBefore, kMtime, Condition::False, Condition::True, Condition::False},
    {"date a second later", "GET", kAfter, kMtime, Condition::True, Condition::False, Condition::False},
    {"HEAD", "HEAD", kAt, kMtime, Condition::True, Condition::False, Condition::True},
    {"POST", "POST", kAt, kMtime, Condition::True, Condition::None, Condition::None},
    {"method compared exactly", "get", kAt, kMtime, Condition::True, Condition::None, Condition::None},
    {"empty value", "GET", "", kMtime, Condition::None, Condition::None, Condition::None},
    {"not a date", "GET", "yesterday", kMtime, Condition::None, Condition::None, Condition::False},
    {"RFC 850 date", "GET", "Sunday, 06-Nov-94 08:49:37 GMT", kMtime, Condition::True, Condition::False,
     Condition::True},
    {"asctime date", "GET", "Sun Nov  6 08:49:37 1994", kMtime, Condition::True, Condition::False,
     Condition::True},
    {"strong entity tag", "GET", "\"abc\"", kMtime, Condition::None, Condition::None, Condition::False},
    {"weak entity tag", "GET", "W/\"abc\"", kMtime, Condition::None, Condition::None, Condition::False},
    {"entity tag after white space", "GET", " \"abc\"", kMtime, Condition::None, Condition::None,
     Condition::False},
    {"epoch is unknown, date at it", "GET", kEpochDate, kEpoch, Condition::None, Condition::None,
     Condition::True},
    {"epoch is unknown, date before it", "GET", kBeforeEpoch, kEpoch, Condition::None, Condition::None,
     Condition::False},
    {"epoch + 1 ns is known, date at it", "GET", kEpochDate, kEpochPlus1ns, Condition::True,
     Condition::False, Condition::True},
    {"epoch + 1 ns is known, date before it", "GET", kBeforeEpoch, kEpochPlus1ns, Condition::False,
     Condition::True, Condition::False},
    {"zero time is unknown to every rule", "GET", http::formatHttpDate(-62135596800), kZeroTime,
     Condition::None, Condition::None, Condition::False},
    {"a second after the zero time is known", "GET", http::formatHttpDate(-62135596800),
     {-62135596799, 0}, Condition::False, Condition::True, Condition::False},
    {"before the epoch, fraction cut down", "GET", kBeforeEpoch, {-1, 999999999}, Condition::True,
     Condition::False, Condition::True},
};

TEST(DateConditions, IfUnmodifiedSinceIfModifiedSinceIfRange) {
    for (const auto& c : kDateRuleCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileserver::evalIfUnmodifiedSince(c.value, c.mtime), c.ifUnmodifiedSince);
        EXPECT_EQ(fileserver::evalIfModifiedSince(c.method, c.value, c.mtime), c.ifModifiedSince);
        EXPECT_EQ(fileserver::evalIfRange(c.method, c.value, c.mtime), c.ifRange);
    }
}

// The two values disagree on purpose: kAt gives False, whereas kBefore would give True, so the
// result shows which one was read.
TEST(DateConditions, IfModifiedSinceReadsTheFirstValueOfTheRequest) {
    http::Request r;
    r.method = "GET";
    r.header.add("If-Modified-Since", kAt);
    r.header.add("If-Modified-Since", kBefore);
    EXPECT_EQ(fileserver::evalIfModifiedSince(r, kMtime), Condition::False);
    // The date still parses and matches, so None can come only from the method.
    r.method = "POST";
    EXPECT_EQ(fileserver::evalIfModifiedSince(r, kMtime), Condition::None);
}

struct OrderCase {
    std::string_view name;
    std::string_view method;
    // A list of pairs rather than a map, because some rows repeat a field and depend on which
    // value comes first.
    std::vector<std::pair<std::string, std::string>> fields;   // added in this order
    struct timespec mtime;
    PreconditionOutcome::Kind want;
    // Empty means that no range is left and the whole file is to be sent.
    std::string_view wantRange;   // checked only for Proceed
};

const OrderCase kOrderCases[] = {
    {"no conditional fields", "GET", {}, kMtime, PreconditionOutcome::Proceed, ""},
    {"If-Match star goes on", "PUT", {{"If-Match", "*"}}, kMtime, PreconditionOutcome::Proceed, ""},
    {"If-Match tag fails for GET", "GET", {{"If-Match", "\"a\""}}, kMtime,
     PreconditionOutcome::PreconditionFailed, ""},
    {"If-Match tag fails for POST", "POST", {{"If-Match", "\"a\""}}, kMtime,
     PreconditionOutcome::PreconditionFailed, ""},
    {"If-Match tag, star goes on", "GET", {{"If-Match", "\"a\", *"}}, kMtime,
     PreconditionOutcome::Proceed, ""},
    {"If-Match malformed, star fails", "GET", {{"If-Match", "a, *"}}, kMtime,
     PreconditionOutcome::PreconditionFailed, ""},
    {"If-Match star hides If-Unmodified-Since", "GET",
     {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}}, kMtime, PreconditionOutcome::Proceed, ""},
    {"If-Unmodified-Since before the file fails", "GET", {{"If-Unmodified-Since", kBefore}}, kMtime,
     PreconditionOutcome::PreconditionFailed, ""},
    {"If-Unmodified-Since at the file goes on", "GET", {{"If-Unmodified-Since", kAt}}, kMtime,
     PreconditionOutcome::Proceed, ""},
    {"If-Unmodified-Since not a date is ignored", "GET", {{"If-Unmodified-Since", "soon"}}, kMtime,
     PreconditionOutcome::Proceed, ""},
    {"empty If-Match counts as absent", "GET", {{"If-Match", ""}, {"If-Unmodified-Since", kBefore}},
     kMtime, PreconditionOutcome::PreconditionFailed, ""},
    {"If-Match failure comes before If-None-Match", "GET",
     {{"If-Match", "\"a\""}, {"If-None-Match", "*"}}, kMtime, PreconditionOutcome::PreconditionFailed, ""},
    {"If-Match star then If-None-Match star", "GET", {{"If-Match", "*"}, {"If-None-Match", "*"}}, kMtime,
     PreconditionOutcome::NotModified, ""},
    {"If-None-Match star, GET", "GET", {{"If-None-Match", "*"}}, kMtime, PreconditionOutcome::NotModified,
     ""},
    {"If-None-Match star, HEAD", "HEAD", {{"If-None-Match", "*"}}, kMtime,
     PreconditionOutcome::NotModified, ""},
    {"If-None-Match star, POST", "POST", {{"If-None-Match", "*"}}, kMtime,
     PreconditionOutcome::PreconditionFailed, ""},
    {"If-None-Match star, PUT", "PUT", {{"If-None-Match", "*"}}, kMtime,
     PreconditionOutcome::PreconditionFailed, ""},
    {"If-None-Match star, method compared exactly", "head", {{"If-None-Match", "*"}}, kMtime,
     PreconditionOutcome::PreconditionFailed, ""},
    {"If-None-Match tag hides If-Modified-Since", "GET",
     {{"If-None-Match", "\"a\""}, {"If-Modified-Since", kAfter}}, kMtime, PreconditionOutcome::Proceed, ""},
    {"If-Modified-Since at the file", "GET", {{"If-Modified-Since", kAt}}, kMtime,
     PreconditionOutcome::NotModified, ""},
    {"If-Modified-Since a second earlier", "GET", {{"If-Modified-Since", kBefore}}, kMtime,
     PreconditionOutcome::Proceed, ""},
    {"If-Modified-Since with POST", "POST", {{"If-Modified-Since", kAfter}}, kMtime,
     PreconditionOutcome::Proceed, ""},
    {"If-Modified-Since not a date", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994"}}, kMtime,
     PreconditionOutcome::Proceed, ""},
    {"empty If-None-Match lets If-Modified-Since count", "GET",
     {{"If-None-Match", ""}, {"If-Modified-Since", kAt}}, kMtime, PreconditionOutcome::NotModified, ""},
    {"only the first If-None-Match counts", "GET", {{"If-None-Match", "\"a\""}, {"If-None-Match", "*"}},
     kMtime, PreconditionOutcome::Proceed, ""},
    {"an empty first If-None-Match hides a later star", "GET",
     {{"If-None-Match", ""}, {"If-None-Match", "*"}}, kMtime, PreconditionOutcome::Proceed, ""},
    {"Range alone stays", "GET", {{"Range", "bytes=0-1"}}, kMtime, PreconditionOutcome::Proceed,
     "bytes=0-1"},
    {"first Range value is taken", "GET", {{"Range", "bytes=0-1"}, {"Range", "bytes=2-3"}}, kMtime,
     PreconditionOutcome::Proceed, "bytes=0-1"},
    {"If-Range date at the file keeps the range", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kAt}},
     kMtime, PreconditionOutcome::Proceed, "bytes=0-1"},
    {"If-Range other date drops the range", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kAfter}}, kMtime,
     PreconditionOutcome::Proceed, ""},
    {"If-Range tag drops the range", "HEAD", {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}}, kMtime,
     PreconditionOutcome::Proceed, ""},
    {"If-Range with POST is not consulted", "POST", {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}},
     kMtime, PreconditionOutcome::Proceed, "bytes=0-1"},
    {"empty If-Range keeps the range", "GET", {{"Range", "bytes=0-1"}, {"If-Range", ""}}, kMtime,
     PreconditionOutcome::Proceed, "bytes=0-1"},
    {"If-Range without Range", "GET", {{"If-Range", kAt}}, kMtime, PreconditionOutcome::Proceed, ""},
    {"If-Range passes but If-None-Match star wins", "GET",
     {{"Range", "bytes=0-1"}, {"If-Range", kAt}, {"If-None-Match", "*"}}, kMtime,
     PreconditionOutcome::NotModified, ""},
    {"epoch: If-Modified-Since ignored", "GET", {{"If-Modified-Since", kEpochDate}}, kEpoch,
     PreconditionOutcome::Proceed, ""},
    {"epoch + 1 ns: If-Modified-Since counts", "GET", {{"If-Modified-Since", kEpochDate}}, kEpochPlus1ns,
     PreconditionOutcome::NotModified, ""},
    {"epoch: If-Unmodified-Since ignored", "GET", {{"If-Unmodified-Since", kBeforeEpoch}}, kEpoch,
     PreconditionOutcome::Proceed, ""},
    {"epoch + 1 ns: If-Unmodified-Since counts", "GET", {{"If-Unmodified-Since", kBeforeEpoch}},
     kEpochPlus1ns, PreconditionOutcome::PreconditionFailed, ""},
    {"epoch: If-Range at the epoch keeps the range", "GET",
     {{"Range", "bytes=0-1"}, {"If-Range", kEpochDate}}, kEpoch, PreconditionOutcome::Proceed,
     "bytes=0-1"},
    {"zero time: If-Range drops the range", "GET",
     {{"Range", "bytes=0-1"}, {"If-Range", http::formatHttpDate(-62135596800)}}, kZeroTime,
     PreconditionOutcome::Proceed, ""},
};

TEST(EvaluatePreconditions, OrderOfTheFields) {
    for (const auto& c : kOrderCases) {
        SCOPED_TRACE(c.name);
        http::Request r;
        r.method = c.method;
        // Adding in row order matters to the rows with a repeated field, where the first value has
        // to win.
        for (const auto& [name, value] : c.fields) r.header.add(name, value);
        const PreconditionOutcome got = fileserver::evaluatePreconditions(r, c.mtime);
        EXPECT_EQ(got.kind, c.want);
        if (c.want == PreconditionOutcome::Proceed) {
            EXPECT_EQ(got.range, c.wantRange);
        }
    }
}

// Both values must match to the nanosecond. Comparing seconds alone would take one nanosecond
// after either of them for unknown, and its conditions would then be ignored.
TEST(ModificationTime, UnknownIsExactlyTheEpochOrTheZeroTime) {
    EXPECT_TRUE(fileserver::modificationTimeUnknown(kEpoch));
    EXPECT_TRUE(fileserver::modificationTimeUnknown(kZeroTime));
    EXPECT_FALSE(fileserver::modificationTimeUnknown(kEpochPlus1ns));
    EXPECT_FALSE(fileserver::modificationTimeUnknown({-1, 999999999}));
    EXPECT_FALSE(fileserver::modificationTimeUnknown({-62135596800, 1}));
    // The two unknown times must stay distinguishable, since If-Range accepts a matching date at
    // the epoch but not at the zero time.
    EXPECT_FALSE(fileserver::isZeroTime(kEpoch));
}

TEST(PrepareNotModified, DropsBodyFieldsAndKeepsLastModifiedWithoutEtag) {
    http::Header h;
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("Content-Length", "10");
    h.set("Last-Modified", kAt);
    h.set("Accept-Ranges", "bytes");
    fileserver::prepareNotModified(h);
    EXPECT_FALSE(h.has("Content-Type"));
    EXPECT_FALSE(h.has("Content-Length"));
    // Fatal on failure, because the next line dereferences the pointer.
    ASSERT_NE(h.get("Last-Modified"), nullptr);
    EXPECT_EQ(*h.get("Last-Modified"), kAt);
    EXPECT_TRUE(h.has("Accept-Ranges")) << "only the fields named are dropped";

    // Goes on with the same header, where Last-Modified survived the first call. Once an ETag is
    // present, the second call must remove that date, so the tag is the only validator left in the
    // reply.
    h.set("ETag", "\"v1\"");
    fileserver::prepareNotModified(h);
    EXPECT_FALSE(h.has("Last-Modified"));
    EXPECT_TRUE(h.has("ETag"));
}

}  // namespace
