// A hung machine of the site: a port on 127.0.0.1 whose connections complete and are then
// never answered, so every attach or request sent there waits for its whole time limit. It
// reads nothing and writes nothing; the connections stay open until it is destroyed. A test
// may take one connection to speak on it as a broken machine does (a reply that never ends,
// one byte at a time, or one of the wrong kind).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }
    // "127.0.0.1*<client>*port*port": a media server by this name is the hung machine.
    std::string mangledName(const std::string& client) const;
    // Enters the hung port in the host table as where `host` serves `service` (taking the
    // place of the machine that served it), until this listener is destroyed.
    void standInFor(const std::string& host, const std::string& service);
    // Connections made to it so far (those already closed by the client included).
    size_t connections();
    // The next connection made to it, once a client has made it (waiting up to `realMs` real
    // milliseconds; -1 when none came): held like the others, its descriptor is the test's to
    // write to, never to close.
    int take(int realMs);

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::vector<int> held_;
    std::vector<std::pair<std::string, std::string>> standIns_;
};

} // namespace sim
