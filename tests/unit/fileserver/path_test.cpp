/*
 * Pins the textual path handling: cleanPath folds a path to its shortest rooted form, requestPath
 * only adds a missing leading slash, and lastElement returns what follows the last slash.
 */
#include "fileserver/path.h"

#include <gtest/gtest.h>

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

}  // namespace
