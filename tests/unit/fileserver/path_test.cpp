#include "fileserver/path.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace {

TEST(CleanPath, Table) {
    struct Case {
        std::string_view in, want;
    };
    // A .. at the root has nothing to remove, so "/../../etc/x" becomes "/etc/x"; backslashes and
    // ... are ordinary name text.
    const Case cases[] = {
        {"/a//b/./c/..", "/a/b"}, {"/../../etc/x", "/etc/x"}, {"/a/b/", "/a/b"},     {"//", "/"},
        {"/", "/"},               {"", "/"},                  {"/..", "/"},           {"/a/../..", "/"},
        {"/a/..\\x", "/a/..\\x"}, {"/a\\b", "/a\\b"},         {"/.../x", "/.../x"},   {"/a/./", "/a"},
        {"/docs//a.txt", "/docs/a.txt"}, {"/x/..y/", "/x/..y"}, {"/*", "/*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(fileserver::cleanPath(c.in), c.want);
    }
}

TEST(RequestPath, AddsTheLeadingSlash) {
    EXPECT_EQ(fileserver::requestPath(""), "/");
    EXPECT_EQ(fileserver::requestPath("*"), "/*");
    EXPECT_EQ(fileserver::requestPath("/a"), "/a");
    EXPECT_EQ(fileserver::lastElement("/a/b"), "b");
    EXPECT_EQ(fileserver::lastElement("/docs"), "docs");
    EXPECT_EQ(fileserver::lastElement("/a/"), "");
}

TEST(RedirectTarget, KeepsWhatResolvesToItselfAndEncodesTheRest) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"docs/", "docs/"},
        {"my dir/", "my dir/"},           // a client encodes the space itself
        {"caf\xc3\xa9/", "caf\xc3\xa9/"},
        {"q?d/", "q%3Fd/"},               // else the rest reads as a query
        {"h#d/", "h%23d/"},               // ... or as a fragment
        {"%41/", "%2541/"},               // else it reads as "A/"
        {"b\\s/", "b%5Cs/"},              // else it reads as "b/s/"
        {"c:d/", "./c:d/"},               // else "c:" reads as a scheme
        {"../c:d", "../c:d"},
        {"../f?.txt", "../f%3F.txt"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(fileserver::redirectTarget(in), want) << in;
}

}  // namespace
