// The small readers of typed values against models written apart from them: configured whole
// numbers held to their type, typed decimals, peer codes, the owner stamps of private names and
// the address made fit for a log. The first byte picks the reader; a difference aborts.
#include "base/DecimalText.h"
#include "base/OwnerStamp.h"
#include "config/ConfigNumber.h"
#include "log/SecretText.h"
#include "xml/WireCode.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void differs(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s differs from its model on \"%s\"\n", what, text.c_str());
    std::abort();
}

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Digits of `base` from `at` to the end of `digits`, as a value no larger than `max`; false when
// there is none, a byte is no such digit or the value passes `max`.
bool valueOf(const std::string& digits, size_t at, unsigned base, unsigned __int128 max, unsigned __int128& value) {
    if (at >= digits.size()) return false;
    value = 0;
    for (size_t i = at; i < digits.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i])));
        unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10) : 99;
        if (d >= base) return false;
        value = value * base + d;
        if (value > max) return false;
    }
    return true;
}

// A configured number: blanks around it, then decimal (leading zeros are zeros, never octal) or 0x
// hexadecimal, whole.
bool modelConfigured(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.find('\0') != std::string::npos) return false;
    size_t b = 0, e = text.size();
    while (b < e && space(text[b])) ++b;
    while (e > b && space(text[e - 1])) --e;
    const std::string t = text.substr(b, e - b);
    if (t.empty() || !std::isdigit(static_cast<unsigned char>(t[0]))) return false;
    unsigned __int128 v = 0;
    bool ok;
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) ok = valueOf(t, 2, 16, max, v);
    else ok = valueOf(t, 0, 10, max, v);
    if (ok) out = static_cast<unsigned long>(v);
    return ok;
}

void configured(const std::string& input) {
    if (input.empty()) return;
    const unsigned long maxima[] = {ULONG_MAX, UINT_MAX, INT_MAX, 65535, 0};
    const unsigned long max = maxima[static_cast<unsigned char>(input[0]) % 5];
    const std::string text = input.substr(1);
    unsigned long got = 7, want = 7;
    const bool read = ryconfig::wholeUpTo(text, max, got);
    if (read != modelConfigured(text, max, want) || got != want) differs("a configured number", text);
    int asInt = 0;
    unsigned long wide = 0;
    if (ryconfig::wholeInt(text, asInt) != modelConfigured(text, INT_MAX, wide) || (asInt != int(wide)))
        differs("a configured int", text);
}

// A typed decimal: blanks, a sign, digits, anything after; held to `bits`.
void decimals(const std::string& input) {
    if (input.empty()) return;
    const int bits = 1 + static_cast<unsigned char>(input[0]) % 64;
    const std::string text = input.substr(1);
    const char* c = text.c_str();   // read up to the first NUL, as the readers do
    size_t i = 0;
    while (space(c[i])) ++i;
    const bool negative = c[i] == '-';
    if (c[i] == '-' || c[i] == '+') ++i;
    size_t end = i;
    while (std::isdigit(static_cast<unsigned char>(c[end]))) ++end;
    const bool looks = end > i;
    if (LooksDecimal(c) != looks) differs("LooksDecimal", text);
    unsigned __int128 magnitude = 0;
    const unsigned __int128 limit = (unsigned __int128)1 << 64;
    const bool small = looks && valueOf(std::string(c + i, end - i), 0, 10, limit, magnitude);
    const unsigned __int128 unsignedTop = ((unsigned __int128)1 << bits) - 1;
    const unsigned __int128 signedTop = ((unsigned __int128)1 << (bits - 1)) - 1;
    const bool signedFits = small && (negative ? magnitude <= signedTop + 1 : magnitude <= signedTop);
    const bool unsignedFits = small && (negative ? magnitude == 0 : magnitude <= unsignedTop);
    int64_t s = 3;
    uint64_t u = 3;
    if (ReadSignedDecimal(c, bits, &s) != signedFits) differs("a signed decimal", text);
    const int64_t signedValue =
        !negative || magnitude == 0 ? static_cast<int64_t>(magnitude) : -static_cast<int64_t>(magnitude - 1) - 1;
    if (signedFits && s != signedValue)
        differs("a signed decimal's value", text);
    if (!signedFits && s != 3) differs("a refused signed decimal's value", text);
    if (ReadUnsignedDecimal(c, bits, &u) != unsignedFits) differs("an unsigned decimal", text);
    if (unsignedFits && u != static_cast<uint64_t>(magnitude)) differs("an unsigned decimal's value", text);
}

void codes(const std::string& input) {
    if (input.size() < 9) return;
    int64_t value = 0;
    std::memcpy(&value, input.data() + 1, 8);
    const auto width = input[0] & 1 ? wirecode::Width::Either32 : wirecode::Width::Signed32;
    const int64_t top = width == wirecode::Width::Either32 ? 4294967295LL : 2147483647LL;
    const bool fits = value >= -2147483648LL && value <= top;
    int code = 5;
    if (wirecode::fits(value, width, code) != fits) differs("a peer code", std::to_string(value));
    if (fits && uint32_t(code) != uint32_t(uint64_t(value))) differs("a peer code's bits", std::to_string(value));
}

// An owner stamp: "<pid>-<n>" or "<pid>-<8 lower-case hex>-<n>", pid 1 to INT_MAX in at most 10
// digits, n at most 20 digits.
void ownerStamps(const std::string& text) {
    auto digitsOnly = [](const std::string& s, size_t most) {
        return !s.empty() && s.size() <= most && s.find_first_not_of("0123456789") == std::string::npos;
    };
    const size_t first = text.find('-'), last = text.rfind('-');
    bool want = false;
    ownerstamp::Owner model;
    if (first != std::string::npos && digitsOnly(text.substr(0, first), 10) &&
        digitsOnly(text.substr(last + 1), 20)) {
        const unsigned long long pid = std::stoull(text.substr(0, first));
        want = pid >= 1 && pid <= INT_MAX;
        model.pid = long(pid);
        if (first != last) {
            const std::string hex = text.substr(first + 1, last - first - 1);
            want = want && hex.size() == 8 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
            if (want) model.incarnation = std::stoull(hex, nullptr, 16);
            model.bits = model.incarnation ? 32 : 0;
        }
    }
    ownerstamp::Owner got;
    if (ownerstamp::parse(text, got) != want) differs("an owner stamp", text);
    if (want && (got.pid != model.pid || got.incarnation != model.incarnation || got.bits != model.bits))
        differs("an owner stamp's owner", text);
    // What a process writes reads back as that process.
    if (text.size() >= 12) {
        long pid = 0;
        unsigned long long incarnation = 0;
        unsigned long n = 0;
        std::memcpy(&pid, text.data(), 4);
        std::memcpy(&incarnation, text.data() + 4, 8);
        pid = 1 + (pid & 0x7fffffff) % INT_MAX;
        const std::string written = ownerstamp::textAs(pid, incarnation, n);
        ownerstamp::Owner back;
        if (!ownerstamp::parse(written, back) || back.pid != pid || (incarnation == 0) != (back.bits == 0))
            differs("a written owner stamp", written);
    }
}

// An address built of parts from the input: the log's copy holds everything but the password,
// which becomes "****", whatever bytes the password holds.
void addresses(const std::string& input) {
    std::string parts[5];
    size_t part = 0;
    for (char c : input) {
        if (c == '\x01' && part < 4) ++part;
        else parts[part] += c;
    }
    std::string& scheme = parts[0];
    std::string& user = parts[1];
    const std::string& password = parts[2];
    std::string& host = parts[3];
    std::string& path = parts[4];
    auto drop = [](std::string& s, const char* bytes) {
        std::string kept;
        for (char c : s)
            if (!std::strchr(bytes, c) || c == '\0') kept += c;
        s = kept;
    };
    drop(scheme, ":/@");
    drop(user, ":@");
    drop(host, "@");
    drop(path, "@");
    const bool schemed = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                         scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
                             std::string::npos;
    const std::string lead = schemed ? scheme + "://" : "";
    // Without a scheme, "user://..." reads as a scheme and a host: no reader can tell, so it is
    // not a case of this model.
    const bool userLooksSchemed = !user.empty() && std::isalpha(static_cast<unsigned char>(user[0])) &&
                                  user.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
                                      std::string::npos;
    if (!schemed && userLooksSchemed && password.compare(0, 2, "//") == 0) return;
    const std::string address = lead + user + ":" + password + "@" + host + path;
    const std::string want = lead + user + ":****@" + host + path;
    if (rylog::addressForLog(address) != want) differs("a masked address", address);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: configured(input); break;
    case 1: decimals(input); break;
    case 2: codes(input); break;
    case 3: ownerStamps(input); break;
    default: addresses(input); break;
    }
    return 0;
}
