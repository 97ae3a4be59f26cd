// Conditions of conditional indexes (UPDCIDX): only records meeting the condition get a key.
//
// Expression form: comparisons of fields (by schema name) and constants, joined with
// && / || / ! (or AND, OR, NOT) and parentheses:
//     size > 100 && (kind == 3 || name != "x")
// Comparison operators: == (or =), != (or <>), <, <=, >, >=. Constants: integers (decimal or
// 0x hex, with a sign), decimals, and texts in double or single quotes. A lone operand counts as
// true when it is non-zero (numbers) or non-empty (texts). Numbers compare with numbers and texts
// with texts (bytewise); anything else does not parse.
#pragma once

#include "isam/Definition.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace isam {

// The bytes of one field of a record (a string field: up to its end or NUL, as stored).
class FieldSource {
public:
    virtual ~FieldSource() = default;
    virtual void field(size_t index, const uint8_t*& bytes, size_t& length) const = 0;
};

class Condition {
public:
    struct Node;
    ~Condition();
    // Null when the text cannot be read; `error` then says why.
    static std::unique_ptr<Condition> parse(const std::string& text, const std::vector<FieldDef>& fields,
                                            std::string* error = nullptr);
    bool evaluate(const FieldSource& record) const;

private:
    Condition() = default;
    std::unique_ptr<Node> root_;
    std::vector<FieldDef> fields_;
};

} // namespace isam
