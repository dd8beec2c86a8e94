#pragma once

#include <chrono>
#include <string>

#include "error.h"
#include "http/handler.h"
#include "transport/tls/tls_context.h"

namespace server {

// A wait as the log shows it: "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds d);

// The pause before the next accept after `previous` (zero after a success): 5 ms, doubling,
// never above 1 s.
std::chrono::milliseconds nextAcceptPause(std::chrono::milliseconds previous);

// What accept4 failing with `errnum` means for the loop.
enum class AcceptFailure {
    RetryAtOnce,   // interrupted, or the connection was gone before it could be accepted
    Pause,         // out of descriptors, timed out, reset by the client: log, wait, retry
    Fatal,         // anything else ends serving
};
AcceptFailure classifyAcceptFailure(int errnum);

// Raises the soft limit on open descriptors to the hard one, so that the server is not held
// to a desktop's default of about a thousand clients. A failure changes nothing.
void raiseDescriptorLimit();

// Opens the listener on `port`, then accepts connections on the calling thread forever,
// serving each on a worker thread: TLS handshake, then HTTP/1.x (or HTTP/2 when negotiated),
// every request through the dispatch to `handler`. Returns only with the failure that ended
// serving.
[[nodiscard]] Error serve(int port, http::Handler& handler, const tls::TlsContext& tls);

}  // namespace server
