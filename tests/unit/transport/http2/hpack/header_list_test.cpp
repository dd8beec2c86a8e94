/*
 * Feeds fields to HeaderList in arrival order, closes the list with finish(), and compares the
 * result as one line of text. describe() writes the state flags first, then the pseudo fields that
 * are set, then the regular fields. The cases pin down what survives a fault: fields accepted
 * before it stay, and what follows is ignored. The budget test does the same for lists that grow
 * too large and shows how the two kinds of failure rank.
 */
#include "transport/http2/hpack/header_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using http2::hpack::HeaderList;

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string describe(const HeaderList& list) {
    std::string s;
    if (list.malformed()) s += "malformed(" + std::string(list.why()) + ") ";
    if (list.tooLarge()) s += "too large ";
    // An absent pseudo field prints nothing, while an empty one would print its name and "=". The
    // order is fixed here, so it does not show the order of arrival.
    const auto pseudo = [&](const char* name, const std::optional<std::string>& v) {
        if (v) s += std::string(name) + "=" + *v + " ";
    };
    pseudo(":method", list.method);
    pseudo(":path", list.path);
    pseudo(":scheme", list.scheme);
    pseudo(":authority", list.authority);
    pseudo(":status", list.status);
    for (const auto& f : list.fields) s += f.name + "=" + f.value + " ";
    // Each part ends with a space, so the last is cut off; the check is needed because a list with
    // nothing in it gives an empty string.
    if (!s.empty()) s.pop_back();
    return s;
}

struct ListCase {
    std::string_view name;
    Fields fields;
    std::string want;
};

// The text after "malformed" shows what was kept. In the control byte case a=1 stays, while c=3 is
// dropped although it is valid itself. A duplicate leaves the first value, and mixed pseudo fields
// both remain. The NUL value is built with an explicit length, as the literal would otherwise end
// at the NUL.
const ListCase kCases[] = {
    {"request", {{":method", "GET"}, {":path", "/a"}, {":scheme", "https"}, {":authority", "h"}, {"accept", "*/*"}},
     ":method=GET :path=/a :scheme=https :authority=h accept=*/*"},
    {"tab and obs-text in values", {{"a", "x\ty\x80\xff"}}, "a=x\ty\x80\xff"},
    {"empty value", {{"a", ""}}, "a="},
    {"token punctuation in names", {{"!#$%&'*+-.^_`|~09az", "v"}}, "!#$%&'*+-.^_`|~09az=v"},
    {"control byte in a value", {{"a", "1"}, {"b", "x\ry"}, {"c", "3"}}, "malformed(invalid value) a=1"},
    {"DEL in a value", {{"a", "\x7f"}}, "malformed(invalid value)"},
    {"NUL in a pseudo value", {{":path", std::string("/\0", 2)}}, "malformed(invalid value)"},
    {"upper case name", {{"Accept", "x"}}, "malformed(invalid name)"},
    {"space in a name", {{"a b", "x"}}, "malformed(invalid name)"},
    {"empty name", {{"", "x"}}, "malformed(invalid name)"},
    {"colon inside a name", {{"a:b", "x"}}, "malformed(invalid name)"},
    {"pseudo after regular", {{":method", "GET"}, {"a", "1"}, {":path", "/"}}, "malformed(pseudo after regular) :method=GET a=1"},
    {"unknown pseudo", {{":method", "GET"}, {":protocol", "websocket"}}, "malformed(unknown pseudo) :method=GET"},
    {"duplicate pseudo", {{":path", "/"}, {":path", "/x"}}, "malformed(duplicate pseudo) :path=/"},
    {"request and response pseudos", {{":status", "200"}, {":method", "GET"}}, "malformed(mixed pseudo) :method=GET :status=200"},
    {"response", {{":status", "200"}, {"a", "b"}}, ":status=200 a=b"},
    {"later faults are not looked at", {{"a", "\x01"}, {"B", "x"}, {":x", ""}}, "malformed(invalid value)"},
};

TEST(HeaderList, ChecksFieldsAsTheyCome) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HeaderList list;
        // The loop goes on after a fault on purpose: the list itself has to ignore the rest.
        for (const auto& [name, value] : c.fields) list.onField(name, value);
        list.finish();
        EXPECT_EQ(describe(list), c.want);
    }
}

TEST(HeaderList, DropsEverythingFromTheFirstFieldOverBudget) {
    // The default budget, filled exactly by one field, then one byte over.
    const std::string exact(HeaderList::kBudget - 32 - 1, 'v');
    {
        HeaderList list;
        // A field costs name + value + 32, so this is 1 + (kBudget - 33) + 32, the budget exactly.
        list.onField("a", exact);
        list.finish();
        EXPECT_FALSE(list.tooLarge());
        ASSERT_EQ(list.fields.size(), 1u);
    }
    {
        HeaderList list;
        // One more octet in the name makes it kBudget + 1.
        list.onField("ab", exact);
        list.finish();
        EXPECT_TRUE(list.tooLarge());
        EXPECT_TRUE(list.fields.empty());
    }
    // Once over, later fields are dropped even when they would fit, and are not checked.
    HeaderList list(100);
    list.onField(":method", "GET");          // 42
    list.onField("a", std::string(26, 'x')); // 59: 101 in all, one over
    // 100 - 42 leaves 58, so this field would be accepted if the list only compared sizes and did
    // not remember being over.
    list.onField("b", "c");                  // 34 would fit what was left
    // Both its name and its value are invalid, so any check at this point would turn the result
    // into malformed.
    list.onField("Bad", "\x01");
    list.finish();
    // The field accepted before the limit was passed is kept.
    EXPECT_EQ(describe(list), "too large :method=GET");

    // Faults come before the budget: an invalid field over budget makes the block malformed.
    HeaderList invalid(40);
    // 1 + 20 + 32 = 53 is over the budget of 40 and the value is invalid too, so the result shows
    // which check comes first.
    invalid.onField("x", std::string(20, '\x01'));
    invalid.finish();
    EXPECT_EQ(describe(invalid), "malformed(invalid value)");
}

}  // namespace
