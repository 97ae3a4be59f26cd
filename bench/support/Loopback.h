// Loopback TCP plumbing for the raw-socket yardsticks: a listener on 127.0.0.1 at a port the
// kernel picks, and a client socket connected to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace idxbench {

// A listening socket; `addr` gets the address to connect to.
inline int listenOnLoopback(int backlog, sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, backlog);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return fd;
}

inline void setNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A new socket connected to `addr`, with Nagle's delay off when `noDelay`.
inline int connectTo(const sockaddr_in& addr, bool noDelay) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (noDelay) setNoDelay(fd);
    return fd;
}

} // namespace idxbench
