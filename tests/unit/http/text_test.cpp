/*
 * Checks by table that `quoteText` wraps text in double quotes and escapes what would not print.
 * Valid printable UTF-8 passes through unchanged, and the form of an escape shows what was found.
 */
#include "http/text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct QuoteCase {
    std::string_view name;
    std::string_view in;
    std::string_view want;
};

using namespace std::string_view_literals;

const QuoteCase kQuoteCases[] = {
    {"plain text", "GET / HTTP/1.1", R"("GET / HTTP/1.1")"},
    {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
    {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"other control bytes and DEL", "\x00\x01\x1b\x7f"sv, R"("\x00\x01\x1b\x7f")"},
    {"printable UTF-8 kept", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
    {"a lone high byte", "S\xff", R"("S\xff")"},
    {"a sequence cut short", "\xe6\x97", R"("\xe6\x97")"},
    {"an overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
    {"an encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"past the last code point", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
    {"C1 control", "a\xc2\x85z", R"("a\u0085z")"},
    {"no-break space and soft hyphen", "\xc2\xa0\xc2\xad", R"("\u00a0\u00ad")"},
    {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
    {"bidirectional override and isolate", "\xe2\x80\xae\xe2\x81\xa6", R"("\u202e\u2066")"},
    {"zero-width space and byte order mark", "\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},
    {"noncharacter", "\xef\xbf\xbe", R"("\ufffe")"},
    {"private use, basic plane", "\xee\x80\x80", R"("\ue000")"},
    {"tag character", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
    {"private use, last plane", "\xf4\x8f\xbf\xbd", R"("\U0010fffd")"},
    {"ideographic space next to printable neighbours", "\xe3\x80\x80\xe3\x80\x81", "\"\\u3000\xe3\x80\x81\""},
};

TEST(QuoteText, EscapesWhatDoesNotPrint) {
    for (const QuoteCase& c : kQuoteCases) {
        EXPECT_EQ(http::quoteText(c.in), c.want) << c.name;
    }
}

}  // namespace
