#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Optional white space of a field value (space and tab) removed from both ends.
std::string_view trimOws(std::string_view s);

// Space, tab, CR and LF removed from both ends, as the precondition and range fields are read.
std::string_view trimWhite(std::string_view s);

// ASCII comparison without regard to case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// A non-negative decimal number that fits 63 bits, digits only; nullopt otherwise.
std::optional<std::int64_t> parseDecimal(std::string_view s);

// Whether the comma-separated list `value` holds `token`, compared without regard to case.
bool listHolds(std::string_view value, std::string_view token);

// `s` in double quotes for log lines: quote and backslash escaped, \a \b \f \n \r \t \v as
// such, other control bytes and bytes that are not UTF-8 as \xNN, UTF-8 text kept except for
// characters that print as nothing or move text about (\uNNNN, \UNNNNNNNN).
std::string quoteText(std::string_view s);

}  // namespace http
