#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The canonical form of a field name: the first letter and every letter after "-" upper
// case, the others lower case ("content-type" -> "Content-Type"). A name holding a byte that
// is not a token character is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Whether `c` may appear in a token (RFC 7230 section 3.2.6). Inline: the parsers ask it of
// every byte of every field name.
constexpr bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

// Header fields by canonical name, each with its values in arrival order. Iteration goes by
// name in byte order, which is the order HTTP/1.x writes them in. The fields are one sorted
// array, and a field's single value is kept in the field: a usual reply's fields cost one
// allocation, plus one per value longer than a short string holds. References to fields and
// values last until the next change of the header.
class Header {
public:
    // The values of one field: a contiguous range of strings.
    class Values {
    public:
        Values() = default;
        Values(std::initializer_list<std::string> list) {
            for (const std::string& v : list) push_back(v);
        }

        const std::string* begin() const { return more.empty() ? &one : more.data(); }
        const std::string* end() const { return begin() + size(); }
        std::size_t size() const { return more.empty() ? (hasOne ? 1 : 0) : more.size(); }
        bool empty() const { return size() == 0; }
        const std::string& front() const { return *begin(); }
        const std::string& operator[](std::size_t i) const { return begin()[i]; }
        void push_back(std::string value);
        void clear();
        bool operator==(const Values& other) const;

    private:
        std::string one;                 // the value while there is just one
        bool hasOne = false;
        std::vector<std::string> more;   // every value once there are two or more
    };
    struct Field {
        std::string name;
        Values values;
    };
    using Fields = std::vector<Field>;

    // Replaces every value of the field with `value`.
    void set(std::string_view name, std::string value);
    // Appends a value to the field.
    void add(std::string_view name, std::string value);
    // Appends every (name, value) pair as add() would, in their order, with one sort: adding
    // them one by one moves the array once per new name, which a request of many thousand
    // different names would turn into seconds of work.
    void addAll(std::vector<std::pair<std::string, std::string>> pairs);

    // Adds fields in arrival order as add() does: one by one while the header is small, which
    // costs no allocation of its own, and past that gathered and added with addAll at finish().
    class Appender {
    public:
        explicit Appender(Header& header_) : header(header_) {}
        void add(std::string_view name, std::string value) {
            if (gathered.empty() && header.size() < kOneByOne) {
                header.add(name, std::move(value));
            } else {
                gathered.emplace_back(std::string(name), std::move(value));
            }
        }
        void finish() {
            if (!gathered.empty()) header.addAll(std::move(gathered));
            gathered.clear();
        }

    private:
        static constexpr std::size_t kOneByOne = 32;
        Header& header;
        std::vector<std::pair<std::string, std::string>> gathered;
    };
    // Removes the field.
    void erase(std::string_view name);
    // An entry counts even when it holds no value.
    bool has(std::string_view name) const;
    // The first value, or nullptr when the field is absent or has no value.
    const std::string* get(std::string_view name) const;
    // All values, or nullptr when the field is absent.
    const Values* values(std::string_view name) const;
    // The entry for a name taken as it is, without canonical form (a handler's choice).
    Values& raw(std::string_view name) { return at(name); }

    Fields::const_iterator begin() const { return fields.begin(); }
    Fields::const_iterator end() const { return fields.end(); }
    bool empty() const { return fields.empty(); }
    std::size_t size() const { return fields.size(); }

private:
    Fields::const_iterator find(std::string_view name) const;
    // The entry for `name` exactly as given, made when absent.
    Values& at(std::string_view name);
    Values& slot(std::string_view name);
    Fields fields;   // sorted by name, one entry per name
};

}  // namespace http
