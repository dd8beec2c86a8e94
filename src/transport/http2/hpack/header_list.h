#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http2/hpack/decoder.h"

namespace http2::hpack {

// One decoded header block as the server keeps it, with the checks fields get as they come:
//   - the budget: each field costs name + value + 32; the first field that does not fit what
//     is left, and every later one, is dropped and the list is marked too large;
//   - a value holding a byte below 0x20 other than HTAB, or 0x7F, a regular field whose name
//     is not a lower-case token, or a pseudo-header after a regular field makes the block
//     malformed, and no later field is kept;
// and, in finish(), the pseudo-header rules: only :method, :path, :scheme, :authority and
// :status, none twice, request and response ones not mixed. Decoding goes on to the block's
// end either way, so the connection's table stays right.
class HeaderList final : public FieldSink {
public:
    static constexpr std::uint64_t kBudget = 1048896;

    struct Field {
        std::string name;    // lower case, as sent
        std::string value;
    };

    explicit HeaderList(std::uint64_t budget = kBudget) : remaining(budget), initialBudget(budget) {}

    void onField(std::string_view name, std::string_view value) override;
    // Applies the pseudo-header rules once the block has ended.
    void finish();

    // A stream error PROTOCOL_ERROR: some field broke a rule.
    bool malformed() const { return !fault.empty(); }
    // Which rule, for tests: "invalid value", "invalid name", "pseudo after regular",
    // "unknown pseudo", "duplicate pseudo", "mixed pseudo".
    std::string_view why() const { return fault; }
    bool tooLarge() const { return truncated; }
    // What the kept fields cost of the budget.
    std::uint64_t cost() const { return initialBudget - remaining; }
    bool hasPseudo() const { return pseudoSeen != 0; }

    std::optional<std::string> method, path, scheme, authority, status;
    std::vector<Field> fields;   // regular fields in block order

private:
    std::uint64_t remaining;
    std::uint64_t initialBudget;
    bool truncated = false;
    bool sawRegular = false;
    bool unknownPseudo = false;
    bool duplicatePseudo = false;
    unsigned pseudoSeen = 0;
    std::string_view fault;
};

// Whether `value` may appear in a field: no byte below 0x20 but HTAB, and no 0x7F.
bool validFieldValue(std::string_view value);
// Whether `name` is a token (RFC 7230) without upper-case letters.
bool validFieldName(std::string_view name);

}  // namespace http2::hpack
