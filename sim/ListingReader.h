// A reader of backed-up-items listings in their default form (texts quoted and escaped), as a
// consumer of the file would read them; used to prove that every name comes back whole.
#pragma once

#include <string>
#include <vector>

namespace sim {

// Reads one record of the default (quoted, escaped) form: quoted fields undo their escapes,
// a newline inside quotes belongs to the field. Returns the fields; `at` moves past the record.
inline std::vector<std::string> readRecord(const std::string& text, size_t& at) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    while (at < text.size()) {
        char c = text[at++];
        if (quoted) {
            if (c == '\\' && at < text.size()) field += text[at++];
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.push_back(field);
            field.clear();
        } else if (c == '\n') {
            break;
        } else {
            field += c;
        }
    }
    fields.push_back(field);
    return fields;
}

} // namespace sim
