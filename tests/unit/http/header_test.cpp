#include "http/header.h"

#include <gtest/gtest.h>

namespace {

TEST(CanonicalHeaderKey, Table) {
    struct Case {
        std::string_view in, want;
    };
    const Case cases[] = {
        {"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"}, {"x-a-b", "X-A-B"},
        {"host", "Host"},                 {"-x", "-X"},                         {"a--b", "A--B"},
        {"x_y", "X_y"},                   {"bad name", "bad name"},             {"bad:name", "bad:name"},
        {"", ""},                         {"www-authenticate", "Www-Authenticate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(http::canonicalHeaderKey(c.in), c.want);
    }
}

TEST(Header, SetReplacesAddAppendsLookupIgnoresCase) {
    http::Header h;
    h.add("accept", "a");
    h.add("Accept", "b");
    ASSERT_NE(h.values("ACCEPT"), nullptr);
    EXPECT_EQ(*h.values("ACCEPT"), (http::Header::Values{"a", "b"}));
    h.set("accept", "c");
    EXPECT_EQ(*h.values("Accept"), (http::Header::Values{"c"}));
    h.raw("Content-Type");
    EXPECT_TRUE(h.has("content-type")) << "an entry without a value still counts";
    EXPECT_EQ(h.get("content-type"), nullptr);
    h.erase("ACCEPT");
    EXPECT_FALSE(h.has("Accept"));
}

}  // namespace
