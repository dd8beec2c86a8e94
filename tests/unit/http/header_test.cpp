/*
 * Pins down how `http::Header` folds names, orders fields and looks them up. Most tests build a
 * header through `add`, `set` and `raw`, then compare either single lookups or the whole iteration
 * order, which `contents()` copies into plain vectors so that names, values and their order are
 * compared at once. Two tests check that different routes to the same result agree: batch adding
 * against adding one by one, and lookups in small headers against lookups in large ones.
 */
#include "http/header.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(CanonicalHeaderKey, Table) {
    struct Case {
        std::string_view in, want;
    };
    // Only the first letter and a letter after a hyphen are raised, so "x_y" becomes "X_y". A name
    // holding a byte that no field name may contain, such as a space or colon, comes back
    // unchanged.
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
    // `raw` makes the entry without giving it a value, so `has` and `get` must differ here: the
    // field exists, but there is no first value to point at.
    h.raw("Content-Type");
    EXPECT_TRUE(h.has("content-type")) << "an entry without a value still counts";
    EXPECT_EQ(h.get("content-type"), nullptr);
    h.erase("ACCEPT");
    EXPECT_FALSE(h.has("Accept"));
}

// Declared ahead of its definition because the next test both calls it and takes its return type
// through `decltype`.
std::vector<std::pair<std::string, std::vector<std::string>>> contents(const http::Header& h);

TEST(Header, FieldsGoByNameInByteOrderWithValuesInArrivalOrder) {
    http::Header h;
    // Each value is the name as it was spelled, which makes arrival order visible after names fold
    // together: "Content-Type" and "content-type" end up as two values of one field, in that
    // order.
    for (std::string_view name : {"x-b", "Content-Type", "x-b", "Date", "X-a", "content-type", "x-b", "a"}) {
        h.add(name, std::string(name));
    }
    h.raw("lower");   // kept as given, so after every upper-case name
    const auto got = contents(h);
    const decltype(contents(h)) want = {
        {"A", {"a"}},
        {"Content-Type", {"Content-Type", "content-type"}},
        {"Date", {"Date"}},
        {"X-A", {"X-a"}},
        {"X-B", {"x-b", "x-b", "x-b"}},
        {"lower", {}},
    };
    EXPECT_EQ(got, want);
    h.set("X-B", "one");
    EXPECT_EQ(*h.values("x-b"), (http::Header::Values{"one"}));
    h.erase("Content-Type");
    h.erase("a");
    // Six fields stood above; erasing "Content-Type" and "a", which finds "A", leaves four.
    // "lower" is counted although it has no value.
    EXPECT_EQ(h.size(), 4u);
    EXPECT_EQ(*h.get("Date"), "Date");
    EXPECT_EQ(h.get("Content-Type"), nullptr);
}

std::vector<std::pair<std::string, std::vector<std::string>>> contents(const http::Header& h) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& [name, values] : h) out.emplace_back(name, std::vector<std::string>(values.begin(), values.end()));
    return out;
}

// Adding many pairs at once is adding them one by one, onto whatever the header held.
TEST(Header, AddAllIsAddOneByOne) {
    std::vector<std::string> pool = {"x-b", "Content-Type", "content-type", "Date", "X-a", "a", "zz", "A", "Cookie"};
    for (int i = 0; i < 40; ++i) pool.push_back("x-" + std::to_string(i));   // past the one-by-one limit
    std::uint32_t seed = 7;
    // A fixed seed makes every run add the same pairs. The unsigned arithmetic wraps by
    // definition, and the shift drops the low bits, which repeat soonest in this kind of
    // generator.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        http::Header one, all;
        for (http::Header* h : {&one, &all}) {
            h->raw("lower");                   // an entry without a value stays one
            // In even rounds "Date" already has a value, so a batch that replaced it, or put its
            // own values first, would be caught.
            if (round % 2 == 0) h->set("Date", "earlier");
        }
        std::vector<std::pair<std::string, std::string>> pairs;
        // The count runs from 0 to 119, so empty and short batches occur as well as long ones.
        const int count = static_cast<int>(next() % 120);
        for (int i = 0; i < count; ++i) {
            const std::string name(pool[next() % pool.size()]);
            // The index in the value tells repeated names apart, so a batch that reorders equal
            // names fails.
            pairs.emplace_back(name, name + std::to_string(i));
            one.add(name, name + std::to_string(i));
        }
        // Copied before `all` changes, so that both batch routes begin with the same fields. The
        // appender also has to read `pairs` before `addAll` moves them away.
        http::Header appended = all;
        http::Header::Appender appender(appended);
        for (const auto& [name, value] : pairs) appender.add(name, value);
        appender.finish();
        all.addAll(std::move(pairs));
        EXPECT_EQ(contents(all), contents(one));
        EXPECT_EQ(contents(appended), contents(one));
    }
}

// Small headers are searched one way and large ones another; both give the same answers.
TEST(Header, LookupsAgreeForFewAndManyFields) {
    for (int extra : {2, 40}) {
        SCOPED_TRACE(extra);
        http::Header h;
        for (int i = 0; i < extra; ++i) h.set("x-field-" + std::to_string(i), std::to_string(i));
        h.set("content-type", "text/plain");
        // The entry keeps its lower-case name, so only the exact spelling finds it; "Lower" and
        // "LOWER" must miss at both sizes.
        h.raw("lower").push_back("raw");
        const struct {
            std::string_view name;
            const char* want;   // nullptr: absent
        } cases[] = {
            {"Content-Type", "text/plain"}, {"content-type", "text/plain"}, {"CONTENT-TYPE", "text/plain"},
            {"Content-Typf", nullptr},      {"content-typf", nullptr},      {"Accept", nullptr},
            {"x-field-1", "1"},             {"X-Field-1", "1"},             {"lower", "raw"},
            {"Lower", nullptr},             {"LOWER", nullptr},             {"", nullptr},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string* got = h.get(c.name);
            if (c.want == nullptr) {
                EXPECT_EQ(got, nullptr);
            } else {
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(*got, c.want);
            }
        }
    }
}

}  // namespace
