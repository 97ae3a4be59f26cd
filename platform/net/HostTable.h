// Where a machine's services listen. The "HostTable" section of the configuration maps a host
// or client name to "address:port" (the machine's daemon), and "name/service" to the endpoint
// of one service when it listens apart. A mangled name "host*client*port1*port2" carries its
// own port. The simulated site registers its peers here.
#pragma once

#include <string>

namespace rynet {

constexpr const char* kHostTableSection = "HostTable";
// The highest port a name, a host-table entry or a connect takes.
constexpr int kHighestPort = 65535;

struct Endpoint {
    std::string address;
    int port = 0;
};

void registerHost(const std::string& name, const std::string& address, int port);
void registerService(const std::string& host, const std::string& service, const std::string& address, int port);
void unregisterHost(const std::string& name);
void unregisterService(const std::string& host, const std::string& service);

// The endpoint of `service` (may be empty) on `host` (plain or mangled); false with `why`.
bool resolveEndpoint(const std::string& host, const std::string& service, Endpoint& out, std::string& why);

// Whether the host table names an endpoint of `service` apart on the machine of `name` (plain
// or mangled).
bool servesApart(const std::string& name, const std::string& service);

} // namespace rynet

// "host*client*port1*port2", the ports written whole.
std::string MangleHostName(const char* host, const char* client, long long port1, long long port2);
// Splits a mangled name; a plain name gives itself as host, an empty client and ports 0.
// True when the name was in mangled form. A port is empty or 0 (none) or a whole decimal number
// from 1 to 65535; a mangled name with any other port is refused: false, with an empty host and
// client and ports 0, so that nothing of it is reached.
bool DemangleHostName(const char* mangled, std::string& host, std::string& client, int& port1, int& port2);
