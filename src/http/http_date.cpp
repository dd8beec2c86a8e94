/*
 * Converts between Unix seconds and HTTP-date text without the C library's calendar functions. For
 * parsing, each of three form readers walks a Cursor over the text and fills a Fields, and toTime
 * checks the ranges and does the day arithmetic once the whole text has matched. Formatting runs
 * the inverse arithmetic and writes into a fixed-width template. Both directions count years from
 * March and share the offset 719468, so a change to one needs the same change in the other.
 */
#include "http/http_date.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace http {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fields as read; checked and converted only once a whole form has matched.
struct Fields {
    int year = 0;
    int month = 0;   // 1..12
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Reads a text from left to right; every step fails once one has failed.
class Cursor {
public:
    explicit Cursor(std::string_view text_) : text(text_) {}

    // substr clips at the end of the text, so a text that is too short simply compares unequal. A
    // failure is stored in `ok`, which lets callers ignore the result and ask atEnd() once.
    bool literal(std::string_view s) {
        if (!ok || text.substr(0, s.size()) != s) return ok = false;
        text.remove_prefix(s.size());
        return true;
    }

    // Exactly `count` decimal digits.
    int digits(std::size_t count) {
        // Signs and spaces are refused. The callers ask for at most four digits, so the int cannot
        // overflow, and the 0 returned on failure is never used because atEnd() is false by then.
        int value = 0;
        if (!ok || text.size() < count) {
            ok = false;
            return 0;
        }
        for (std::size_t i = 0; i < count; ++i) {
            char c = text[i];
            if (c < '0' || c > '9') {
                ok = false;
                return 0;
            }
            value = value * 10 + (c - '0');
        }
        text.remove_prefix(count);
        return value;
    }

    // The index of the name in `names` that the text begins with. No name in our tables is a
    // prefix of another, so the first match is the only one.
    template <std::size_t N>
    int name(const std::array<std::string_view, N>& names) {
        if (ok) {
            for (std::size_t i = 0; i < N; ++i) {
                if (text.substr(0, names[i].size()) == names[i]) {
                    text.remove_prefix(names[i].size());
                    return static_cast<int>(i);
                }
            }
        }
        ok = false;
        return 0;
    }

    // "hh:mm:ss"
    void timeOfDay(Fields& f) {
        f.hour = digits(2);
        literal(":");
        f.minute = digits(2);
        literal(":");
        f.second = digits(2);
    }

    bool atEnd() const { return ok && text.empty(); }
    bool peek(char c) const { return ok && !text.empty() && text.front() == c; }

private:
    std::string_view text;
    bool ok = true;
};

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; toTime checks the month before calling.
int daysInMonth(int y, int m) {
    static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : kLengths[m - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar. Counting years
// from March puts the leap day last, so each 400-year era has the same shape.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // January and February count as months 10 and 11 of the year before.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // gives era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;                       // [0, 399]
    // Months from March on follow a pattern of 153 days per five months. For 6 November, m - 3 is
    // 8, (153 * 8 + 2) / 5 is 245, and the day of the year is 250.
    const std::int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;   // [0, 365]
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
    // 1994-11-06: 4 * 146097 + 144155 - 719468 = 9075.
    return era * 146097 + dayOfEra - 719468;
}

std::optional<std::time_t> toTime(const Fields& f) {
    if (f.month < 1 || f.month > 12) return std::nullopt;
    if (f.day < 1 || f.day > daysInMonth(f.year, f.month)) return std::nullopt;
    // RFC 7231 allows 60 for a leap second.
    if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
    const std::int64_t days = daysFromCivil(f.year, f.month, f.day);
    return static_cast<std::time_t>(days * 86400 + f.hour * 3600 + f.minute * 60 + f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> parseImfFixdate(std::string_view text) {
    // The results of the single steps are ignored on purpose: one failure makes all later steps
    // fail, and atEnd() reports it together with any trailing text.
    Cursor c(text);
    Fields f;
    c.name(kShortDays);
    c.literal(", ");
    f.day = c.digits(2);
    c.literal(" ");
    f.month = c.name(kShortMonths) + 1;
    c.literal(" ");
    f.year = c.digits(4);
    c.literal(" ");
    c.timeOfDay(f);
    c.literal(" GMT");
    return c.atEnd() ? toTime(f) : std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::time_t> parseRfc850(std::string_view text) {
    Cursor c(text);
    Fields f;
    c.name(kLongDays);
    c.literal(", ");
    f.day = c.digits(2);
    c.literal("-");
    f.month = c.name(kShortMonths) + 1;
    c.literal("-");
    const int shortYear = c.digits(2);
    // The century has to be settled before toTime runs, because the check for 29 February needs
    // the full year.
    f.year = shortYear >= 69 ? 1900 + shortYear : 2000 + shortYear;
    c.literal(" ");
    c.timeOfDay(f);
    c.literal(" GMT");
    return c.atEnd() ? toTime(f) : std::nullopt;
}

// "Sun Nov  6 08:49:37 1994": the day is two digits or a space and one digit.
std::optional<std::time_t> parseAsctime(std::string_view text) {
    Cursor c(text);
    Fields f;
    c.name(kShortDays);
    c.literal(" ");
    f.month = c.name(kShortMonths) + 1;
    c.literal(" ");
    // The separator is already consumed, so another space here means a padded day: "Nov  6" reads
    // one digit, "Nov 16" two.
    if (c.peek(' ')) {
        c.literal(" ");
        f.day = c.digits(1);
    } else {
        f.day = c.digits(2);
    }
    c.literal(" ");
    c.timeOfDay(f);
    c.literal(" ");
    f.year = c.digits(4);
    return c.atEnd() ? toTime(f) : std::nullopt;
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Civil date from days since the epoch (H. Hinnant's algorithm): no gmtime_r, whose time
    // zone lock every thread would take for every reply's Last-Modified.
    const std::int64_t secs = static_cast<std::int64_t>(t);
    std::int64_t days = secs / 86400;
    std::int64_t rest = secs % 86400;
    // Times before 1970 leave a negative remainder; borrowing a day makes it a time of day. For -1
    // this gives day -1 and 86399, which is 23:59:59 on 31 December 1969.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Removing the leap days before dividing by 365 keeps the last day of a leap year in its own
    // year. For day 9075, doe is 144155, and (144155 - 98 + 3 - 0) / 365 gives year 394 of the
    // era.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the 153-day month formula: doy 250 gives mp 8, which is November, and then day 250 -
    // 245 + 1 = 6.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // The remainder lies between -6 and 6, so adding 11 (4 for Thursday plus 7) keeps the index
    // non-negative. Day 9075 leaves 3, and 14 % 7 is 0, Sunday.
    const std::int64_t weekday = ((days % 7) + 11) % 7;   // 1970-01-01 was a Thursday
    char buf[64];
    // The template below has room for exactly four year digits, so other years are printed with
    // their natural width. parseHttpDate does not read such a text back.
    if (year < 0 || year > 9999) {
        int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[weekday],
                              static_cast<int>(day), kMonths[month - 1], static_cast<long long>(year),
                              static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                              static_cast<int>(rest % 60));
        return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    // Writes exactly two digits, so `v` must be 0 to 99; the year is therefore written as two
    // halves, 19 and 94.
    const auto two = [](char* p, std::int64_t v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    // The offsets below are positions in this text; its punctuation and "GMT" stay as they are.
    std::string out = "Thu, 01 Jan 1970 00:00:00 GMT";
    std::memcpy(out.data(), kDays[weekday], 3);
    two(out.data() + 5, day);
    std::memcpy(out.data() + 8, kMonths[month - 1], 3);
    two(out.data() + 12, year / 100);
    two(out.data() + 14, year % 100);
    two(out.data() + 17, rest / 3600);
    two(out.data() + 20, rest / 60 % 60);
    two(out.data() + 23, rest % 60);
    return out;
}

const std::string& currentHttpDate() {
    // Per-thread storage needs no lock. The returned reference names this thread's string, whose
    // text changes when a later call sees another second.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cached = formatHttpDate(now);
        cachedSecond = now;
    }
    return cached;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    // No text fits two forms, since what follows the first three letters differs (", ", more
    // letters or a space), so the order affects only the cost.
    if (auto t = parseImfFixdate(text)) return t;
    if (auto t = parseRfc850(text)) return t;
    return parseAsctime(text);
}

}  // namespace http
