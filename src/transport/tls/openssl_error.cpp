/*
 * Builds one message from OpenSSL's queued errors, so call it before other OpenSSL calls on the
 * thread.
 */
#include "transport/tls/openssl_error.h"

#include <openssl/err.h>

namespace tls {

std::string opensslErrorText(std::string_view what) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    std::string text = "tls: ";
    text.append(what);
    if (e != 0) {
        char buf[256];
        // Text longer than the buffer is cut, still null-terminated.
        ERR_error_string_n(e, buf, sizeof buf);
        text.append(": ").append(buf);
    }
    return text;
}

}  // namespace tls
