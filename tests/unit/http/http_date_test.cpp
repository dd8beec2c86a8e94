/*
 * Checks http::parseHttpDate and http::formatHttpDate, which turn HTTP dates into seconds since
 * the epoch and back. Two tables fix what the parser accepts and rejects, a sweep then feeds the
 * formatter's output back into the parser, and a last test compares the formatter with the C
 * library. The sweep alone could miss an error that both functions share; the tables and the
 * library comparison give each an independent reference.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// 1994-11-06T08:49:37Z, the example date of RFC 7231.
constexpr std::time_t kExample = 784111777;

// An optional keeps failure apart from valid times such as 0 and -1, both of which are in the
// accepted table.
struct DateCase {
    std::string_view name;
    std::string_view text;
    std::optional<std::time_t> want;   // nullopt: not an HTTP-date
};

// Two-digit years turn at 69: 69 to 99 fall in the 1900s and 00 to 68 in the 2000s. Second 60 is
// carried over, so 23:59:60 on 31 December 2016 gives 1483228800, midnight of 1 January 2017. The
// last row is 2 to the power 31, one past what a signed 32-bit time holds.
const DateCase kAccepted[] = {
    {"IMF-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", kExample},
    {"RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", kExample},
    {"asctime, space-padded day", "Sun Nov  6 08:49:37 1994", kExample},
    {"asctime, two-digit day", "Wed Nov 16 08:49:37 1994", kExample + 10 * 86400},
    {"asctime, zero-padded day", "Sun Nov 06 08:49:37 1994", kExample},
    {"epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"before the epoch", "Wed, 31 Dec 1969 23:59:59 GMT", -1},
    {"year 1", "Mon, 01 Jan 0001 00:00:00 GMT", -62135596800},
    {"last second of 9999", "Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
    {"leap day of a year divisible by 400", "Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
    {"leap day", "Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
    {"leap second counts as the next second", "Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
    {"two-digit year 69 is 1969", "Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},
    {"two-digit year 99 is 1999", "Friday, 31-Dec-99 23:59:59 GMT", 946684799},
    {"two-digit year 00 is 2000", "Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
    {"two-digit year 68 is 2068", "Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},
    {"weekday not checked against the date", "Mon, 06 Nov 1994 08:49:37 GMT", kExample},
    {"long weekday not checked against the date", "Friday, 06-Nov-94 08:49:37 GMT", kExample},
    {"asctime of year 2038 and beyond", "Tue Jan 19 03:14:08 2038", 2147483648},
};

// Many rows change one detail of a valid date, so a failure points at a single check. Others mix
// the forms, such as a long weekday with the IMF-fixdate layout. Limits pair with accepted rows:
// second 61 fails where 60 passes, and 29 February fails in 2100 but passes in 2000.
const DateCase kRejected[] = {
    {"empty", "", std::nullopt},
    {"leading space", " Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"trailing space", "Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
    {"trailing text", "Sun, 06 Nov 1994 08:49:37 GMTx", std::nullopt},
    {"cut short", "Sun, 06 Nov 1994 08:49:37 GM", std::nullopt},
    {"zone UTC", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
    {"zone in lower case", "Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
    {"numeric zone", "Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
    {"RFC 850 with zone PST", "Sunday, 06-Nov-94 08:49:37 PST", std::nullopt},
    {"RFC 850 without zone", "Sunday, 06-Nov-94 08:49:37", std::nullopt},
    {"asctime with a zone", "Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
    {"unknown weekday", "Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"weekday in lower case", "sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"month in upper case", "Sun, 06 NOV 1994 08:49:37 GMT", std::nullopt},
    {"unknown month", "Sun, 06 Nob 1994 08:49:37 GMT", std::nullopt},
    {"long weekday in IMF-fixdate", "Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"short weekday in RFC 850", "Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
    {"four-digit year in RFC 850", "Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
    {"two-digit year in IMF-fixdate", "Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
    {"one-digit day in IMF-fixdate", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"asctime one-digit day without padding", "Sun Nov 6 08:49:37 1994", std::nullopt},
    {"asctime two-digit day with padding", "Sun Nov  16 08:49:37 1994", std::nullopt},
    {"missing comma", "Sun 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"two spaces", "Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"tab for space", "Sun,\t06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"one-digit hour", "Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
    {"sign in a number", "Sun, +6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"day 00", "Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
    {"day 32", "Sun, 32 Jan 1994 08:49:37 GMT", std::nullopt},
    {"31 April", "Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
    {"29 February of a common year", "Sun, 29 Feb 1994 08:49:37 GMT", std::nullopt},
    {"29 February of 1900", "Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
    {"29 February of 2100", "Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},
    {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
    {"minute 60", "Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
    {"second 61", "Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
    {"RFC 850 hour 24", "Sunday, 06-Nov-94 24:49:37 GMT", std::nullopt},
    {"asctime 30 February", "Sun Feb 30 08:49:37 1994", std::nullopt},
    {"ISO 8601", "1994-11-06T08:49:37Z", std::nullopt},
    {"a number", "784111777", std::nullopt},
};

TEST(ParseHttpDate, AcceptsTheThreeForms) {
    for (const auto& c : kAccepted) {
        SCOPED_TRACE(c.name);
        // Compares optionals, so a date that is wrongly refused fails here too, without being
        // dereferenced.
        EXPECT_EQ(http::parseHttpDate(c.text), c.want);
    }
}

TEST(ParseHttpDate, RejectsWhatIsNotAnHttpDate) {
    for (const auto& c : kRejected) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http::parseHttpDate(c.text), std::nullopt) << c.text;
    }
}

// Instants spread over years 1 to 9999, at shifting times of day, read back as written: any
// slip in the calendar arithmetic (leap years, month lengths, eras before the epoch) shows.
TEST(ParseHttpDate, ReadsBackWhatFormatHttpDateWrites) {
    // The first second of year 1 and the last of year 9999, the range a four-digit year can write;
    // both also appear in kAccepted.
    constexpr std::time_t kYear1 = -62135596800;
    constexpr std::time_t kEndOf9999 = 253402300799;
    // The step is 11 days, 1 hour and 1 second, so day, hour, minute and second all shift from one
    // sample to the next. It gives roughly 330,000 instants.
    for (std::time_t t = kYear1; t <= kEndOf9999; t += 11 * 86400 + 3601) {
        const std::string text = http::formatHttpDate(t);
        // ASSERT ends the sweep at the first mismatch, since one calendar slip could otherwise
        // report thousands of times.
        ASSERT_EQ(http::parseHttpDate(text), t) << text;
    }
}

}  // namespace

namespace {

// The formatter computes the calendar itself; gmtime_r is the reference.
TEST(FormatHttpDate, AgreesWithTheSystemCalendar) {
    // The weekday and month names from strftime follow the process locale; they are the English
    // ones HTTP needs in the "C" locale, which a program starts in.
    const auto reference = [](std::time_t t) {
        std::tm u{};
        ::gmtime_r(&t, &u);
        // Ample room: a date with a four-digit year takes 29 characters and the terminator.
        // strftime returns 0 when the text does not fit.
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &u);
        return std::string(buf);
    };
    // Picked for calendar edges: the turns of the first day, 29 February and 1 March 2000, the
    // last second of 28 February 2100 (not a leap year), the end of 9999, and the start of 1900.
    std::vector<std::time_t> times = {0, 1, 86399, 86400, 951782400, 951868800, 1709164800, 4107542399,
                                      253402300799, -1, -86400, -2208988800};
    // Runs from the year 1811 to beyond 9999, so five-digit years are compared with the library as
    // well. The odd 3601 seconds shift the time of day at each step.
    for (std::time_t t = -5000000000; t < 300000000000; t += 86400 * 997 + 3601) times.push_back(t);
    for (const std::time_t t : times) {
        SCOPED_TRACE(t);
        EXPECT_EQ(http::formatHttpDate(t), reference(t));
    }
}

}  // namespace
