#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The canonical form of a field name: the first letter and every letter after "-" upper
// case, the others lower case ("content-type" -> "Content-Type"). A name holding a byte that
// is not a token character is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Whether `c` may appear in a token (RFC 7230 section 3.2.6).
bool isTokenChar(unsigned char c);

// Header fields by canonical name, each with its values in arrival order. Iteration goes by
// name in byte order, which is the order HTTP/1.x writes them in.
class Header {
public:
    using Values = std::vector<std::string>;
    using Map = std::map<std::string, Values, std::less<>>;

    // Replaces every value of the field with `value`.
    void set(std::string_view name, std::string value);
    // Appends a value to the field.
    void add(std::string_view name, std::string value);
    // Removes the field.
    void erase(std::string_view name);
    // An entry counts even when it holds no value.
    bool has(std::string_view name) const;
    // The first value, or nullptr when the field is absent or has no value.
    const std::string* get(std::string_view name) const;
    // All values, or nullptr when the field is absent.
    const Values* values(std::string_view name) const;
    // Sets the entry for a name taken as it is, without canonical form (a handler's choice).
    Values& raw(std::string name) { return fields[std::move(name)]; }

    Map::const_iterator begin() const { return fields.begin(); }
    Map::const_iterator end() const { return fields.end(); }
    bool empty() const { return fields.empty(); }
    std::size_t size() const { return fields.size(); }

private:
    Map::iterator find(std::string_view name);
    Values& slot(std::string_view name);
    Map::const_iterator find(std::string_view name) const;
    Map fields;
};

}  // namespace http
