#pragma once

#include <ctime>
#include <string>

namespace http {

// `t` (seconds since the Unix epoch) as an IMF-fixdate in UTC:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);

}  // namespace http
