#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// `t` (seconds since the Unix epoch) as an IMF-fixdate in UTC:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);

// The current time as an IMF-fixdate, formatted once per second and thread.
const std::string& currentHttpDate();

// Reads an HTTP-date in one of the three forms of RFC 7231 section 7.1.1.1, tried in this
// order: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37
// GMT", years 69-99 meaning 1969-1999 and 00-68 meaning 2000-2068) and asctime ("Sun Nov  6
// 08:49:37 1994", taken as UTC). The whole text must be the date: nothing is trimmed. Names
// and "GMT" are case-sensitive and no other zone is accepted; the weekday must be a valid name
// but is not checked against the date. The day must exist in its month (leap years included),
// hours run to 23, minutes to 59 and seconds to 60, a leap second counting as the next second.
// Returns seconds since the Unix epoch, or nullopt when the text is not an HTTP-date.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace http
