/*
 * Keeps configuration values in two maps under one shared mutex: a file layer, replaced whole at
 * each load, and an overlay that takes the writes. Lookups ask the overlay first, and an entry
 * there decides the answer even when it only hides the name. Loading parses into a local map
 * without the lock and swaps it in at the end, so readers see either the old file or the new one.
 * ScopedValue saves one overlay entry, overrides it and puts it back.
 */
#include "config/ConfigStore.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace ryconfig {

// The carriage return counts as a blank because getline takes off only the newline, so lines
// ending in CR LF would keep it.
static std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

Store& Store::instance() {
    static Store* store = new Store; // used by loggers that outlive static destruction
    return *store;
}

Store::Store() {
    // Runs inside the first instance() call. A failed load is not reported: the file layer just
    // stays empty.
    if (const char* path = std::getenv("IDX_CONFIG"); path && *path) loadFile(path);
}

bool Store::get(const std::string& section, const std::string& name, std::string& value) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    Key key(section, name);
    auto o = overlay_.find(key);
    if (o != overlay_.end()) {
        // A hidden name ends the search here; going on would show the file's value. `value` is
        // left alone on false.
        if (!o->second.present) return false;
        value = o->second.value;
        return true;
    }
    auto f = file_.find(key);
    if (f == file_.end()) return false;
    value = f->second;
    return true;
}

bool Store::has(const std::string& section, const std::string& name) const {
    std::string ignored;
    return get(section, name, ignored);
}

std::map<std::string, std::string> Store::section(const std::string& section) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::map<std::string, std::string> values;
    // Keys sort by section, then name, and the empty name sorts first, so lower_bound lands on the
    // section's first entry.
    for (auto f = file_.lower_bound(Key(section, "")); f != file_.end() && f->first.first == section; ++f)
        values[f->first.second] = f->second;
    // The overlay goes second so that its values replace the file's and its hidden names erase
    // them.
    for (auto o = overlay_.lower_bound(Key(section, "")); o != overlay_.end() && o->first.first == section; ++o) {
        if (o->second.present)
            values[o->first.second] = o->second.value;
        else
            values.erase(o->first.second);
    }
    return values;
}

void Store::set(const std::string& section, const std::string& name, const std::string& value) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    overlay_[Key(section, name)] = Slot{true, value};
}

void Store::set(const std::string& section, const std::string& name, long long value) {
    set(section, name, std::to_string(value));
}

void Store::remove(const std::string& section, const std::string& name) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // Stores a hiding slot instead of erasing the entry, since an erase would let the file's value
    // show again.
    overlay_[Key(section, name)] = Slot{false, ""};
}

void Store::clearOverlay() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    overlay_.clear();
}

std::optional<Store::Slot> Store::overlayEntry(const std::string& section, const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto o = overlay_.find(Key(section, name));
    if (o == overlay_.end()) return std::nullopt;
    return o->second;
}

void Store::restoreOverlay(const std::string& section, const std::string& name, const std::optional<Slot>& entry) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // No entry and a hiding entry are different states: the first is erased here, the second is
    // written back as it was.
    if (entry)
        overlay_[Key(section, name)] = *entry;
    else
        overlay_.erase(Key(section, name));
}

bool Store::loadFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    loadText(text.str());
    return true;
}

// A header's name, or false when the line is not a header. A comment may follow the closing
// bracket ("[SpoolNode] ; main settings").
static bool headerName(const std::string& line, std::string& name) {
    if (line.empty() || line.front() != '[') return false;
    size_t close = line.find(']');
    if (close == std::string::npos) return false;
    std::string rest = trim(line.substr(close + 1));
    if (!rest.empty() && rest[0] != '#' && rest[0] != ';') return false;
    // For "[SpoolNode] ; main settings" the bracket closes at 10, so nine characters from 1 are
    // the name. Blanks inside the brackets stay in it.
    name = line.substr(1, close - 1);
    return true;
}

void Store::loadText(const std::string& text) {
    std::map<Key, std::string> values;
    // A file saved with a byte-order mark: the mark is no part of its first line, nor of a later
    // line where another such file was joined on.
    static const std::string kByteOrderMark = "\xEF\xBB\xBF";
    std::istringstream in(text);
    std::string line, section;
    bool inSection = true; // false below a line that opens a header it does not close
    while (std::getline(in, line)) {
        // Must come before trim and the header test: the mark is not a blank and would hide a '['
        // behind it.
        if (line.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) line.erase(0, kByteOrderMark.size());
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (headerName(t, section)) {
            inSection = true;
            continue;
        }
        if (t[0] == '[') {
            // Not a header we can read: its values are written under a section we cannot name,
            // and must not land in the one above.
            inSection = false;
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos || !inSection) continue;
        // Only the first '=' splits, so "a=b=c" is name "a" with value "b=c". A later line for the
        // same key replaces the earlier one.
        values[Key(section, trim(t.substr(0, eq)))] = trim(t.substr(eq + 1));
    }
    // The lock covers only the swap. It is released before `values`, now holding the old layer, is
    // destroyed.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    file_.swap(values);
}

ScopedValue::ScopedValue(const std::string& section, const std::string& name, const std::string& value)
    : section_(section), name_(name), previous_(Store::instance().overlayEntry(section, name)) {
    // previous_ is already saved by the initializer list. Nested scopes on one name must end in
    // reverse order for the first entry to come back.
    Store::instance().set(section, name, value);
}

ScopedValue::~ScopedValue() { Store::instance().restoreOverlay(section_, name_, previous_); }

} // namespace ryconfig
