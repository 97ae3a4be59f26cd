/*
 * Stores each value as text beside a type letter, so writing is a conversion to text and reading
 * is a conversion back. The Read overloads share one lookup that reports a missing key, and assign
 * the caller's variable only after the conversion has succeeded. Writing to an existing key
 * replaces both its text and its type.
 */
#include "base/CBag.h"

#include <cstdlib>
#include <cstring>

namespace {

// A whole decimal text of an unsigned 64-bit number; false on anything else or overflow.
bool parseUnsigned(const std::string& text, uint64_t& value) {
    // The largest value, 18446744073709551615, has 20 digits; longer texts are refused even if
    // they only carry leading zeros.
    if (text.empty() || text.size() > 20) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Twenty digits can still be too many: for 18446744073709551616 the product
        // 18446744073709551610 fits, and adding the 6 overflows.
        if (__builtin_mul_overflow(result, uint64_t(10), &result) ||
            __builtin_add_overflow(result, uint64_t(c - '0'), &result))
            return false;
    }
    value = result;
    return true;
}

} // namespace

COzError CBag::Write(const std::string& key, const std::string& value) {
    items_[key] = Item{'s', value};
    return COzError::Success();
}

// Without this overload a string literal would go to the bool one, since pointer to bool is a
// built-in conversion and is preferred to constructing a std::string.
COzError CBag::Write(const std::string& key, const char* value) {
    if (!value) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Null text for bag item [%s]", key.c_str());
    return Write(key, std::string(value));
}

COzError CBag::Write(const std::string& key, uint64_t value) {
    items_[key] = Item{'u', std::to_string(value)};
    return COzError::Success();
}

COzError CBag::Write(const std::string& key, int value) {
    items_[key] = Item{'i', std::to_string(value)};
    return COzError::Success();
}

COzError CBag::Write(const std::string& key, bool value) {
    items_[key] = Item{'b', value ? "1" : "0"};
    return COzError::Success();
}

COzError CBag::WriteAny(const std::string& key, const boost::any& value) {
    // Given a pointer, any_cast returns null on a type mismatch instead of throwing. The held type
    // must match exactly, so a plain char* is refused.
    if (const std::string* text = boost::any_cast<std::string>(&value)) return Write(key, *text);
    if (const char* const* text = boost::any_cast<const char*>(&value)) return Write(key, *text);
    return FXErrorUtil::ErrorWin32(FX_HERE, 13, "Bag item [%s] is not a text", key.c_str());
}

COzError CBag::find(const std::string& key, const Item*& item) const {
    auto it = items_.find(key);
    if (it == items_.end()) return FXErrorUtil::ErrorWin32(FX_HERE, 1168, "Bag item [%s] not found", key.c_str());
    // The pointer leads into the map and stays valid only while the item does.
    item = &it->second;
    return COzError::Success();
}

COzError CBag::Read(const std::string& key, std::string& out) const {
    const Item* item = nullptr;
    COzError err = find(key, item);
    if (err.IsError()) return err;
    out = item->text; // numbers and bools are kept as their canonical text
    return COzError::Success();
}

COzError CBag::Read(const std::string& key, uint64_t& out) const {
    const Item* item = nullptr;
    COzError err = find(key, item);
    if (err.IsError()) return err;
    uint64_t value = 0;
    bool ok = item->type == 'i' ? (!item->text.empty() && item->text[0] != '-' && parseUnsigned(item->text, value))
                                : parseUnsigned(item->text, value);
    if (!ok) return FXErrorUtil::ErrorWin32(FX_HERE, 13, "Bag item [%s] is not an unsigned number", key.c_str());
    out = value;
    return COzError::Success();
}

COzError CBag::Read(const std::string& key, bool& out) const {
    const Item* item = nullptr;
    COzError err = find(key, item);
    if (err.IsError()) return err;
    const std::string& t = item->text;
    if (item->type == 'u' || item->type == 'i' || item->type == 'b') {
        // Any character besides '-' and '0' means non-zero, so "10" and "-5" are true and "0" is
        // false.
        out = t.find_first_not_of("-0") != std::string::npos;
        return COzError::Success();
    }
    // Texts must match exactly: the text "5" is refused here, although the int 5 reads as true.
    if (t == "1" || t == "true") {
        out = true;
    } else if (t == "0" || t == "false") {
        out = false;
    } else {
        return FXErrorUtil::ErrorWin32(FX_HERE, 13, "Bag item [%s] is not a boolean", key.c_str());
    }
    return COzError::Success();
}

std::list<std::string> CBag::allKeys() const {
    std::list<std::string> keys;
    for (const auto& entry : items_) keys.push_back(entry.first);
    return keys;
}
