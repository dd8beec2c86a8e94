#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/http2/hpack/decoder.h"
#include "transport/http2/hpack/table.h"

namespace http2::hpack::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Keeps every decoded field.
class RecordingSink final : public FieldSink {
public:
    void onField(std::string_view name, std::string_view value) override { fields.emplace_back(name, value); }
    Fields fields;
};

// "[size] name: value" per entry, newest first, as RFC 7541 Appendix C prints tables.
inline std::string describeTable(const DynamicTable& t) {
    std::string s;
    for (std::size_t i = 0; i < t.count(); ++i) {
        const HeaderField f = t.at(i);
        s += "[" + std::to_string(f.name.size() + f.value.size() + 32) + "] " + std::string(f.name) + ": " +
             std::string(f.value) + "\n";
    }
    return s + "size " + std::to_string(t.size());
}

}  // namespace http2::hpack::test
