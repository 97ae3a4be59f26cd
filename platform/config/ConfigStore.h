// The configuration store: registry-style sections of named values, loaded from the text
// file that IDX_CONFIG names, with an in-memory overlay that tests and tools set.
//
// File form:   [Section]        a section; names are kept exactly ("~" sections included); a
//                               comment may follow it; a byte-order mark that starts a line is skipped
//              [Bad             a line that opens a header it does not close: the values below
//                               it, up to the next header, are not read
//              name=value       a value of the section above; blanks around '=' are kept out
//              # or ;           a comment line
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace ryconfig {

class Store {
public:
    // An overlay entry: a value, or a hidden name (present false).
    struct Slot {
        bool present;
        std::string value;
    };

    static Store& instance();

    // The value of section/name: the overlay first, then the file. False when absent.
    bool get(const std::string& section, const std::string& name, std::string& value) const;
    bool has(const std::string& section, const std::string& name) const;
    // Every visible value of a section by name: the overlay over the file, hidden names left out.
    std::map<std::string, std::string> section(const std::string& section) const;

    void set(const std::string& section, const std::string& name, const std::string& value);
    void set(const std::string& section, const std::string& name, long long value);
    // Hides a value of the file as well as any overlay value.
    void remove(const std::string& section, const std::string& name);
    void clearOverlay();
    // The overlay's own entry of section/name (none: the file's value shows), and putting such an
    // entry back exactly.
    std::optional<Slot> overlayEntry(const std::string& section, const std::string& name) const;
    void restoreOverlay(const std::string& section, const std::string& name, const std::optional<Slot>& entry);

    // Replaces the file layer with the file's values; false when it cannot be read.
    bool loadFile(const std::string& path);
    // Parses the text form above into the file layer (replacing it).
    void loadText(const std::string& text);

private:
    Store();
    using Key = std::pair<std::string, std::string>;
    mutable std::shared_mutex mutex_;
    std::map<Key, std::string> file_;
    std::map<Key, Slot> overlay_;
};

// Sets values for a scope and puts the earlier overlay entry back at its end: a name the overlay
// did not hold shows the file's value again, even one loaded meanwhile.
class ScopedValue {
public:
    ScopedValue(const std::string& section, const std::string& name, const std::string& value);
    ScopedValue(const std::string& section, const std::string& name, long long value)
        : ScopedValue(section, name, std::to_string(value)) {}
    ~ScopedValue();
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    std::string section_, name_;
    std::optional<Store::Slot> previous_;
};

} // namespace ryconfig
