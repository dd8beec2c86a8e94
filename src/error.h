#pragma once

#include <string>
#include <system_error>

// The failure value of every operation that can fail. `text` is exactly what a log line or
// reply shows, built where the failure happens; `cause` is the system error behind it, for
// the callers that must branch on it (not found, permission refused, address in use).
struct Error {
    std::string text;
    std::error_code cause;
};

// Builds "<op> <name>: <system message>" from an errno value, e.g.
// "open cert.pem: no such file or directory".
Error systemError(std::string_view op, std::string_view name, int errnum);

// The system's message for errnum in lower case, e.g. "address already in use".
std::string systemMessage(int errnum);
