#include "error.h"

#include <cctype>
#include <cstring>

std::string systemMessage(int errnum) {
    std::string text = std::strerror(errnum);
    // The system's messages are written here the way the log shows them: "no such file or
    // directory", not "No such file or directory".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error systemError(std::string_view op, std::string_view name, int errnum) {
    std::string text;
    text.append(op).append(" ").append(name).append(": ").append(systemMessage(errnum));
    return Error{std::move(text), std::error_code(errnum, std::generic_category())};
}
