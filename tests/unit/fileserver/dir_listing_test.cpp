/*
 * Pins how a name becomes a link and visible text in a directory listing. listingHref
 * percent-encodes the name as a relative URL and then escapes it for an HTML attribute; htmlEscape
 * does only the markup step.
 */
#include "fileserver/dir_listing.h"

#include <gtest/gtest.h>

namespace {

TEST(ListingHref, EncodesDisplayNames) {
    struct Case {
        std::string_view display, href;
    };
    // "R&D?.txt" first becomes R&D%3F.txt, and then its ampersand is escaped. A colon in the first
    // segment needs ./ in front, or "a:b" would read as scheme a.
    const Case cases[] = {
        {"a b.txt", "a%20b.txt"},
        {"docs/", "docs/"},
        {"R&D?.txt", "R&amp;D%3F.txt"},
        {"it's", "it%27s"},
        {"a:b", "./a:b"},
        {"a:b/", "./a:b/"},
        {"b/a:c", "b/a:c"},   // a colon after the first slash needs no dot-segment
        {"*", "*"},
        {"*/", "%2A/"},
        {"a*b", "a%2Ab"},
        {"a<b", "a%3Cb"},
        {"x#y%z\"", "x%23y%25z%22"},
        {"-._~$&+,;=@", "-._~$&amp;+,;=@"},
        // Names holding character references: the attribute must decode to the name's own URL.
        {"a&amp;b", "a&amp;amp;b"},
        {"a&lt;b", "a&amp;lt;b"},
        {"a&#38;b", "a&amp;%2338;b"},
        {"&copy.txt", "&amp;copy.txt"},
        {"&:x/", "./&amp;:x/"},
        {"\xc3\xa9\x7f", "%C3%A9%7F"},
        {"\n", "%0A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(fileserver::listingHref(c.display), c.href);
    }
}

// Invalid UTF-8 and an existing %20 pass through unchanged.
TEST(HtmlEscape, ReplacesFiveBytesOnly) {
    EXPECT_EQ(fileserver::htmlEscape("R&D?.txt"), "R&amp;D?.txt");
    EXPECT_EQ(fileserver::htmlEscape("<a href=\"x\">it's</a>"), "&lt;a href=&#34;x&#34;&gt;it&#39;s&lt;/a&gt;");
    EXPECT_EQ(fileserver::htmlEscape("\xff\xfe plain %20"), "\xff\xfe plain %20");
}

}  // namespace
