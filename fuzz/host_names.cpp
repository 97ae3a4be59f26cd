// Mangled host names ("host*client*port1*port2") against a model written apart: a port is empty
// or a whole decimal number up to 65535 (0 and empty: none), else the whole name is refused with
// nothing of it kept; what is read mangles back to a name that reads the same.
#include "net/HostTable.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void differs(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s differs from its model on \"%s\"\n", what, text.c_str());
    std::abort();
}

bool modelPort(const std::string& field, int& port) {
    unsigned long long value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
        if (value > 65535) return false;
    }
    port = int(value);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A C string: the name ends at its first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    std::string fields[4];
    int count = 1;
    for (char c : text) {
        if (c == '*' && count < 4) ++count;
        else fields[count - 1] += c;
    }
    const bool starred = count > 1;
    int p1 = 0, p2 = 0;
    const bool portsRead = modelPort(fields[2], p1) && modelPort(fields[3], p2);

    std::string host = "?", client = "?";
    int port1 = -1, port2 = -1;
    const bool mangled = DemangleHostName(text.c_str(), host, client, port1, port2);
    if (!starred) {
        if (mangled || host != text || !client.empty() || port1 != 0 || port2 != 0) differs("a plain name", text);
        return 0;
    }
    if (mangled != portsRead) differs("a mangled name's ports", text);
    if (!mangled) {
        if (!host.empty() || !client.empty() || port1 != 0 || port2 != 0) differs("a refused name's parts", text);
        return 0;
    }
    if (host != fields[0] || client != fields[1] || port1 != p1 || port2 != p2) differs("a mangled name's parts", text);
    std::string host2, client2;
    int again1 = -1, again2 = -1;
    if (!DemangleHostName(MangleHostName(host.c_str(), client.c_str(), port1, port2).c_str(), host2, client2, again1,
                          again2) ||
        host2 != host || client2 != client || again1 != port1 || again2 != port2)
        differs("a name mangled again", text);
    return 0;
}
