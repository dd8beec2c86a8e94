#pragma once

#include <string>
#include <string_view>

namespace tls {

// "tls: <what>: <OpenSSL's reason>" from the oldest entry of this thread's error queue, which
// it then clears; just "tls: <what>" when the queue is empty.
[[nodiscard]] std::string opensslErrorText(std::string_view what);

}  // namespace tls
