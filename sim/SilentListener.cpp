/*
 * Binds a loopback socket and leaves its clients waiting in the kernel's backlog. connections and
 * take both accept from that one backlog and put the descriptor in held_, so take can only hand
 * out a connection that connections has not drained before. The destructor first removes the
 * host-table entries that lead here, then closes the sockets.
 */
#include "sim/SilentListener.h"

#include "net/HostTable.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

SilentListener::SilentListener() {
    // Non-blocking, so that the accept loop in connections ends with an error once the backlog is
    // empty instead of hanging there.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) throw std::runtime_error("silent listener: no socket");
    // The port stays 0 from the zeroed address, so the kernel picks a free one; getsockname reads
    // it back for port_.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The kernel completes a connection in the backlog without accept: the client is
    // connected at once and then hears nothing.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("silent listener: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
    for (const auto& s : standIns_) rynet::unregisterService(s.first, s.second);
    for (int fd : held_) ::close(fd);
    ::close(listenFd_);
}

std::string SilentListener::mangledName(const std::string& client) const {
    return MangleHostName("127.0.0.1", client.c_str(), port_, port_);
}

void SilentListener::standInFor(const std::string& host, const std::string& service) {
    rynet::registerService(host, service, "127.0.0.1", port_);
    standIns_.emplace_back(host, service);
}

size_t SilentListener::connections() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        held_.push_back(fd);
    }
    return held_.size();
}

int SilentListener::take(int realMs) {
    pollfd waiting{listenFd_, POLLIN, 0};
    // A timeout and a failed poll both give -1.
    if (::poll(&waiting, 1, realMs) <= 0) return -1;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) held_.push_back(fd);
    return fd;
}

} // namespace sim
