#pragma once

#include <string>

namespace http {

// The request target, parsed: `path` is percent-decoded, `rawQuery` is the text after "?"
// as it arrived (still encoded), empty when there is none.
struct Url {
    std::string path;
    std::string rawQuery;
};

}  // namespace http
