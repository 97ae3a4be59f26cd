// The configuration file reader over arbitrary text, against a model of the file form written
// apart from it: every value the model finds reads back as the model has it, and the store holds
// no value the model does not.
#include "config/ConfigStore.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

namespace {

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// Lines end at '\n'; a byte-order mark that starts a line is no part of it; blank lines and lines
// starting '#' or ';' are comments; "[name]" (a comment may follow) starts a section, and a line
// that opens a header it does not close keeps the values below it out of every section; else
// "name=value" with blanks around both kept out, the last of a name winning.
std::map<std::pair<std::string, std::string>, std::string> model(const std::string& text) {
    std::map<std::pair<std::string, std::string>, std::string> values;
    std::string section;
    bool inSection = true;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        const std::string t = trimmed(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t[0] == '[') {
            const size_t close = t.find(']');
            const std::string rest = close == std::string::npos ? "x" : trimmed(t.substr(close + 1));
            inSection = rest.empty() || rest[0] == '#' || rest[0] == ';';
            if (inSection) section = t.substr(1, close - 1);
            continue;
        }
        const size_t eq = t.find('=');
        if (eq == std::string::npos || !inSection) continue;
        values[{section, trimmed(t.substr(0, eq))}] = trimmed(t.substr(eq + 1));
    }
    return values;
}

[[noreturn]] void differs(const std::string& section, const std::string& name) {
    std::fprintf(stderr, "value [%s] %s differs from the model\n", section.c_str(), name.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& store = ryconfig::Store::instance();
    const std::string text(reinterpret_cast<const char*>(data), size);
    store.loadText(text);
    const auto want = model(text);
    std::map<std::string, size_t> perSection;
    for (const auto& [key, value] : want) {
        std::string read;
        if (!store.get(key.first, key.second, read) || read != value) differs(key.first, key.second);
        ++perSection[key.first];
    }
    for (const auto& [section, count] : perSection)
        if (store.section(section).size() != count) differs(section, "(the section's count)");
    store.loadText("");
    return 0;
}
