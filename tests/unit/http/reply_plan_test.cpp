/*
 * Runs http::planReply over a table of HTTP/1 and HTTP/2 replies and checks what it decides:
 * whether a body is allowed, which length applies, which content type is sniffed and whether a
 * date is added. Each row is turned into an http::Header, which planReply may change in place, so
 * the test compares both the returned plan and the fields that remain. The defaults describe a
 * finished HTTP/1 reply with status 200, no fields and no body bytes, and a row names what differs
 * from that.
 */
#include "http/reply_plan.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using http::ReplyProtocol;
// An empty value list is an entry that holds no value.
using Fields = std::map<std::string, std::vector<std::string>, std::less<>>;

constexpr auto H1 = ReplyProtocol::Http1;
constexpr auto H2 = ReplyProtocol::Http2;
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";
// The view is constexpr, which lets the braces in the rows below turn its unsigned size, 28, into
// std::int64_t without a narrowing error.
constexpr std::string_view kPage = "<html><body>hi</body></html>";

// A length of -1 means that there is none, because 0 is a real length: a finished, empty 200
// expects an autoLength of 0, while a HEAD with nothing written expects -1. An empty type means
// that nothing was sniffed.
struct Want {
    // The number read from Content-Length, reported even if the status then drops the field: a 100
    // with the value 5 expects 5 here and no Content-Length in what is left.
    std::int64_t declared = -1;
    // Worked out from the chunk when a body is allowed, the handler is done and no valid length
    // was declared, so "hello" gives 5. With done set to false it stays -1, as more body may
    // follow. On HTTP/1 a Transfer-Encoding also keeps it at -1.
    std::int64_t autoLength = -1;
    std::string_view type = {};
    bool allowsBody = true;
    bool date = true;
};

// Designated initializers must follow the order of declaration, so moving a member here breaks the
// rows below.
struct Case {
    std::string_view name;
    ReplyProtocol protocol = H1;
    int status = 200;
    Fields fields = {};
    bool isHead = false;
    // With true the chunk is the whole body and gives its length; with false it is only the
    // beginning, which is enough to sniff a type but not to set a length.
    bool done = true;
    // Binary rows build the view with an explicit size, because a view made from a plain literal
    // ends at the first NUL: GIF followed by a NUL and one more byte would shrink from 5 bytes to
    // 3.
    std::string_view chunk = {};
    Want want = {};
    // The complete set of fields expected after planning. The empty default demands that nothing
    // remains, so a row whose field survives must repeat it here.
    Fields left = {};
};

// Many rows come in pairs that show where the protocols part. If the status allows a body, HTTP/1
// keeps a valid Content-Length as a field and trims blanks for reading it, so " 5\t" declares 5
// and stays as written; HTTP/2 moves the number into the plan, removes the field and treats " 5"
// as invalid. Transfer-Encoding turns off length and sniffing on HTTP/1 alone. On both,
// 9223372036854775807 is the largest length accepted; one more no longer fits std::int64_t and the
// field is dropped.
const Case kCases[] = {
    // Statuses
    {.name = "h1 100 drops framing, keeps type", .status = 100,
     .fields = {{"Content-Length", {"5"}}, {"Transfer-Encoding", {"chunked"}}, {"Content-Type", {"text/x"}}},
     .want = {.declared = 5, .allowsBody = false}, .left = {{"Content-Type", {"text/x"}}}},
    {.name = "h1 101 adds no length", .status = 101, .fields = {{"Upgrade", {"x"}}},
     .want = {.allowsBody = false}, .left = {{"Upgrade", {"x"}}}},
    {.name = "h1 204 with a chunk sniffs nothing", .status = 204,
     .fields = {{"Content-Length", {"0"}}, {"Content-Type", {"text/x"}}}, .chunk = "hello",
     .want = {.declared = 0, .allowsBody = false}, .left = {{"Content-Type", {"text/x"}}}},
    {.name = "h1 304 drops length, coding and type", .status = 304,
     .fields = {{"Content-Length", {"5"}}, {"Transfer-Encoding", {"gzip"}}, {"Content-Type", {"text/x"}},
                {"Etag", {"\"a\""}}},
     .want = {.declared = 5, .allowsBody = false}, .left = {{"Etag", {"\"a\""}}}},
    {.name = "h1 200 empty body gets length 0", .want = {.autoLength = 0}},
    {.name = "h1 206 declared keeps its field", .status = 206,
     .fields = {{"Content-Length", {"3"}}, {"Content-Type", {"text/x"}}}, .chunk = "abc",
     .want = {.declared = 3}, .left = {{"Content-Length", {"3"}}, {"Content-Type", {"text/x"}}}},
    {.name = "h1 404 sniffs html", .status = 404, .chunk = kPage,
     .want = {.autoLength = kPage.size(), .type = kHtml}},
    {.name = "h1 999 allows a body", .status = 999, .chunk = "hi", .want = {.autoLength = 2, .type = kPlain}},
    {.name = "h2 100 adds nothing", .protocol = H2, .status = 100, .chunk = "x",
     .want = {.allowsBody = false}},
    {.name = "h2 204 keeps the fields", .protocol = H2, .status = 204,
     .fields = {{"Transfer-Encoding", {"chunked"}}, {"Content-Type", {"text/x"}}},
     .want = {.allowsBody = false},
     .left = {{"Transfer-Encoding", {"chunked"}}, {"Content-Type", {"text/x"}}}},
    {.name = "h2 304 takes over the length, keeps type", .protocol = H2, .status = 304,
     .fields = {{"Content-Length", {"5"}}, {"Content-Type", {"text/x"}}},
     .want = {.declared = 5, .allowsBody = false}, .left = {{"Content-Type", {"text/x"}}}},
    {.name = "h2 206 declared", .protocol = H2, .status = 206, .fields = {{"Content-Length", {"3"}}},
     .chunk = "abc", .want = {.declared = 3, .type = kPlain}},
    {.name = "h2 404 sniffs html", .protocol = H2, .status = 404, .chunk = kPage,
     .want = {.autoLength = kPage.size(), .type = kHtml}},
    {.name = "h2 999 allows a body", .protocol = H2, .status = 999, .want = {.autoLength = 0}},

    // HEAD and unfinished handlers
    {.name = "h1 head, nothing written", .isHead = true},
    {.name = "h1 head, body written", .isHead = true, .chunk = "hello",
     .want = {.autoLength = 5, .type = kPlain}},
    {.name = "h1 head, declared", .fields = {{"Content-Length", {"100"}}}, .isHead = true,
     .want = {.declared = 100}, .left = {{"Content-Length", {"100"}}}},
    {.name = "h2 head, nothing written", .protocol = H2, .isHead = true},
    {.name = "h2 head, body written", .protocol = H2, .isHead = true, .chunk = "hello",
     .want = {.autoLength = 5, .type = kPlain}},
    {.name = "h1 not done still sniffs", .done = false, .chunk = "hello", .want = {.type = kPlain}},
    {.name = "h1 not done, nothing written", .done = false},
    {.name = "h2 not done still sniffs", .protocol = H2, .done = false, .chunk = kPage,
     .want = {.type = kHtml}},

    // Declared lengths
    {.name = "h1 spaces are trimmed, text kept", .fields = {{"Content-Length", {" 5\t"}}}, .chunk = "hello",
     .want = {.declared = 5, .type = kPlain}, .left = {{"Content-Length", {" 5\t"}}}},
    {.name = "h2 spaces make it invalid", .protocol = H2, .fields = {{"Content-Length", {" 5"}}},
     .chunk = "hello", .want = {.autoLength = 5, .type = kPlain}},
    {.name = "h1 invalid dropped", .fields = {{"Content-Length", {"5x"}}}, .chunk = "hello",
     .want = {.autoLength = 5, .type = kPlain}},
    {.name = "h1 signed dropped", .fields = {{"Content-Length", {"+5"}}}, .want = {.autoLength = 0}},
    {.name = "h2 invalid dropped", .protocol = H2, .fields = {{"Content-Length", {"-1"}}},
     .want = {.autoLength = 0}},
    {.name = "h1 empty value dropped", .fields = {{"Content-Length", {""}}}, .want = {.autoLength = 0}},
    {.name = "h1 entry without value dropped", .fields = {{"Content-Length", {}}}, .want = {.autoLength = 0}},
    {.name = "h2 empty value dropped", .protocol = H2, .fields = {{"Content-Length", {""}}},
     .want = {.autoLength = 0}},
    {.name = "h2 entry without value dropped", .protocol = H2, .fields = {{"Content-Length", {}}},
     .want = {.autoLength = 0}},
    {.name = "h1 2^63-1", .fields = {{"Content-Length", {"9223372036854775807"}}},
     .want = {.declared = 9223372036854775807}, .left = {{"Content-Length", {"9223372036854775807"}}}},
    {.name = "h1 2^63 dropped", .fields = {{"Content-Length", {"9223372036854775808"}}},
     .want = {.autoLength = 0}},
    {.name = "h2 2^63-1", .protocol = H2, .fields = {{"Content-Length", {"9223372036854775807"}}},
     .want = {.declared = 9223372036854775807}},
    {.name = "h2 2^63 dropped", .protocol = H2, .fields = {{"Content-Length", {"9223372036854775808"}}},
     .want = {.autoLength = 0}},

    // Content type
    {.name = "h1 type entry without value stops sniffing", .fields = {{"Content-Type", {}}}, .chunk = "hello",
     .want = {.autoLength = 5}, .left = {{"Content-Type", {}}}},
    {.name = "h2 type entry without value stops sniffing", .protocol = H2, .fields = {{"Content-Type", {}}},
     .chunk = "hello", .want = {.autoLength = 5}, .left = {{"Content-Type", {}}}},
    {.name = "h1 empty encoding still sniffs", .fields = {{"Content-Encoding", {""}}}, .chunk = kPage,
     .want = {.autoLength = kPage.size(), .type = kHtml}, .left = {{"Content-Encoding", {""}}}},
    {.name = "h1 gzip stops sniffing", .fields = {{"Content-Encoding", {"gzip"}}}, .chunk = kPage,
     .want = {.autoLength = kPage.size()}, .left = {{"Content-Encoding", {"gzip"}}}},
    {.name = "h2 empty encoding still sniffs", .protocol = H2, .fields = {{"Content-Encoding", {""}}},
     .chunk = "hello", .want = {.autoLength = 5, .type = kPlain}, .left = {{"Content-Encoding", {""}}}},
    {.name = "h2 gzip stops sniffing", .protocol = H2, .fields = {{"Content-Encoding", {"gzip"}}},
     .chunk = "hello", .want = {.autoLength = 5}, .left = {{"Content-Encoding", {"gzip"}}}},
    {.name = "h1 transfer coding: no length, no sniffing", .fields = {{"Transfer-Encoding", {"chunked"}}},
     .chunk = "hello", .left = {{"Transfer-Encoding", {"chunked"}}}},
    {.name = "h2 transfer coding plays no part", .protocol = H2,
     .fields = {{"Transfer-Encoding", {"chunked"}}}, .chunk = "hello",
     .want = {.autoLength = 5, .type = kPlain}, .left = {{"Transfer-Encoding", {"chunked"}}}},
    {.name = "h1 binary", .chunk = std::string_view("\x00\x01\x02\x03", 4),
     .want = {.autoLength = 4, .type = kBinary}},
    {.name = "h2 binary", .protocol = H2, .chunk = std::string_view("GIF\x00\x01", 5),
     .want = {.autoLength = 5, .type = kBinary}},

    // Date
    {.name = "h1 own date", .fields = {{"Date", {"x"}}}, .want = {.autoLength = 0, .date = false},
     .left = {{"Date", {"x"}}}},
    {.name = "h2 own date entry without value", .protocol = H2, .fields = {{"Date", {}}},
     .want = {.autoLength = 0, .date = false},
     .left = {{"Date", {}}}},
};

TEST(PlanReply, DecidesAdditionsAndFieldsLeft) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        http::Header fields;
        for (const auto& [name, values] : c.fields) {
            // The entry is requested before the loop over its values, so a row with an empty list
            // still creates an entry without a value. Adding it only along with a value would lose
            // that case.
            http::Header::Values& entry = fields.raw(name);
            for (const std::string& v : values) entry.push_back(v);
        }
        const http::ReplyPlan plan = http::planReply(c.protocol, c.status, fields, c.isHead, c.done, c.chunk);
        EXPECT_EQ(plan.allowsBody, c.want.allowsBody);
        EXPECT_EQ(plan.declaredLength, c.want.declared);
        EXPECT_EQ(plan.autoLength, c.want.autoLength);
        EXPECT_EQ(plan.sniffedType, c.want.type);
        EXPECT_EQ(plan.addDate, c.want.date);
        Fields left;
        // Indexing left creates the name even if no values follow, which keeps an entry without a
        // value distinct from a missing one.
        for (const auto& [name, values] : fields) left[name].assign(values.begin(), values.end());
        EXPECT_EQ(left, c.left);
    }
}

}  // namespace
