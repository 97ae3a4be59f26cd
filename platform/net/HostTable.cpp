/*
 * Turns host and service names into an address and port through entries kept in the configuration
 * store. Registering writes "address:port" text under a name or a "host/service" key. Resolving
 * splits the name, tries the service's own key, then the machine's, and lets a port carried in a
 * mangled name replace the registered one. Entries are parsed at each lookup, so a malformed one
 * counts as absent.
 */
#include "net/HostTable.h"

#include "config/ConfigStore.h"

#include <arpa/inet.h>
#include <cstdlib>

namespace rynet {

namespace {

std::string serviceKey(const std::string& host, const std::string& service) { return host + "/" + service; }

bool parseEndpoint(const std::string& text, Endpoint& out) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    out.address = text.substr(0, colon);
    char* end = nullptr;
    long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    // Text left after the number, as in "7000x", is refused; with nothing after the colon the
    // result is 0, which fails the range test.
    if (!end || *end != '\0' || port <= 0 || port > kHighestPort) return false;
    out.port = int(port);
    return true;
}

bool lookup(const std::string& key, Endpoint& out) {
    std::string text;
    return !key.empty() && ryconfig::Store::instance().get(kHostTableSection, key, text) && parseEndpoint(text, out);
}

// Accepts dotted IPv4 text only; no name lookup takes place.
bool isNumericAddress(const std::string& host) {
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

} // namespace

void registerHost(const std::string& name, const std::string& address, int port) {
    ryconfig::Store::instance().set(kHostTableSection, name, address + ":" + std::to_string(port));
}

void registerService(const std::string& host, const std::string& service, const std::string& address, int port) {
    ryconfig::Store::instance().set(kHostTableSection, serviceKey(host, service), address + ":" + std::to_string(port));
}

void unregisterHost(const std::string& name) { ryconfig::Store::instance().remove(kHostTableSection, name); }

void unregisterService(const std::string& host, const std::string& service) {
    ryconfig::Store::instance().remove(kHostTableSection, serviceKey(host, service));
}

bool servesApart(const std::string& name, const std::string& service) {
    std::string host, client;
    int port1 = 0, port2 = 0;
    DemangleHostName(name.c_str(), host, client, port1, port2);
    Endpoint found;
    return !service.empty() && (lookup(serviceKey(host, service), found) || lookup(serviceKey(client, service), found));
}

bool resolveEndpoint(const std::string& name, const std::string& service, Endpoint& out, std::string& why) {
    std::string host, client;
    int port1 = 0, port2 = 0;
    bool mangled = DemangleHostName(name.c_str(), host, client, port1, port2);
    // A service that listens apart wins; then the machine's own endpoint.
    for (const std::string& n : {host, client}) {
        // For "h*c*0*0" and service "s", "h/s" is tried before "c/s". A hit returns at once, so
        // neither the mangled port nor the numeric check below applies to it.
        if (!service.empty() && lookup(serviceKey(n, service), out)) return true;
    }
    Endpoint machine;
    bool known = lookup(host, machine) || lookup(client, machine);
    if (mangled && port1 > 0) {
        out.address = known ? machine.address : host;
        out.port = port1;
    } else if (known) {
        out = machine;
    } else {
        why = "host '" + name + "' is not in the host table";
        return false;
    }
    if (!isNumericAddress(out.address)) {
        why = "host '" + name + "' has no numeric address";
        return false;
    }
    return true;
}

} // namespace rynet

std::string MangleHostName(const char* host, const char* client, long long port1, long long port2) {
    // Written whole: a port out of its range is refused where the name is read, never cut to
    // another port on the way.
    std::string s = host ? host : "";
    s += '*';
    s += client ? client : "";
    s += '*';
    s += std::to_string(port1);
    s += '*';
    s += std::to_string(port2);
    return s;
}

namespace {

// A port field: empty or 0 for none, else a whole decimal number from 1 to 65535 (leading zeros
// allowed). No sign, blank, base or digit past it.
bool readPort(const std::string& field, int& port) {
    if (field.find_first_not_of("0123456789") != std::string::npos) return false;
    const size_t first = field.find_first_not_of('0');
    // Zeros go before the length test, so "0007000" passes as 7000, while "0" and an empty field
    // both leave no digits and give port 0.
    const std::string digits = first == std::string::npos ? "" : field.substr(first);
    // Five digits at most keep the sum below within an int: it can reach 99999, which the final
    // comparison refuses.
    if (digits.size() > 5) return false;
    port = 0;
    for (char c : digits) port = port * 10 + (c - '0');
    return port <= rynet::kHighestPort;
}

} // namespace

bool DemangleHostName(const char* mangled, std::string& host, std::string& client, int& port1, int& port2) {
    std::string text = mangled ? mangled : "";
    host.clear();
    client.clear();
    port1 = port2 = 0;
    size_t a = text.find('*');
    if (a == std::string::npos) {
        host = text;
        return false;
    }
    size_t b = text.find('*', a + 1);
    // A missing star carries npos forward: "h*c" leaves both port fields empty, which read as 0,
    // and the name still counts as mangled.
    size_t c = b == std::string::npos ? b : text.find('*', b + 1);
    std::string field1 = b == std::string::npos ? "" : text.substr(b + 1, c == std::string::npos ? c : c - b - 1);
    // Everything past the third star lands here, so a fourth star fails the digit test and refuses
    // the name.
    std::string field2 = c == std::string::npos ? "" : text.substr(c + 1);
    int p1 = 0, p2 = 0;
    // A port that is no port refuses the whole name: nothing of it may lead anywhere.
    if (!readPort(field1, p1) || !readPort(field2, p2)) return false;
    host = text.substr(0, a);
    client = text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    port1 = p1;
    port2 = p2;
    return true;
}
