#pragma once

#include <string>

namespace tls {

// The text of a TLS alert code as log lines show it ("bad certificate"), or "alert(N)" for a
// code without a name.
std::string alertText(int code);

}  // namespace tls
