#pragma once

#include <string_view>

namespace http {

// The reason phrase of a status code, or an empty view for a code without one.
std::string_view statusText(int code);

// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
inline bool statusAllowsBody(int code) {
    return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

}  // namespace http
