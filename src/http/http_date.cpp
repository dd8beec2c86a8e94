#include "http/http_date.h"

#include <cstdio>

namespace http {

std::string formatHttpDate(std::time_t t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm u{};
    ::gmtime_r(&t, &u);
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[u.tm_wday],
                          u.tm_mday, kMonths[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min,
                          u.tm_sec);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace http
