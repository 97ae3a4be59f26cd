// Raw loopback TCP as the yardstick of the binary streams: a sink that reads an announced
// number of bytes and answers with one byte (one round trip per round), and a send-all helper.
#pragma once

#include "Loopback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace idxbench {

// The raw sink: reads bytes; after `expected` of them it writes one byte back.
class RawSink {
public:
    RawSink() : listenFd_(listenOnLoopback(4, addr_)) {}
    ~RawSink() { ::close(listenFd_); }
    int connect() {
        int fd = connectTo(addr_, true);
        int peer = ::accept(listenFd_, nullptr, nullptr);
        reader_ = std::thread([peer] {
            std::vector<char> buf(256 * 1024);
            for (;;) {
                uint64_t expected = 0;
                if (::recv(peer, &expected, sizeof expected, MSG_WAITALL) != sizeof expected || expected == 0) break;
                for (uint64_t got = 0; got < expected;) {
                    ssize_t n = ::recv(peer, buf.data(), std::min<uint64_t>(buf.size(), expected - got), 0);
                    if (n <= 0) return;
                    got += uint64_t(n);
                }
                char done = 1;
                ::send(peer, &done, 1, 0);
            }
            ::close(peer);
        });
        return fd;
    }
    void finish(int fd) {
        uint64_t zero = 0;
        ::send(fd, &zero, sizeof zero, 0);
        reader_.join();
        ::close(fd);
    }

private:
    sockaddr_in addr_;
    int listenFd_;
    std::thread reader_;
};

inline void sendAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = ::send(fd, p, n, 0);
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

// One round to the sink: the length, the bytes, then its one-byte answer.
inline void sendRound(int fd, const std::string& bytes) {
    uint64_t n = bytes.size();
    sendAll(fd, reinterpret_cast<const uint8_t*>(&n), sizeof n);
    sendAll(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    char done = 0;
    ::recv(fd, &done, 1, MSG_WAITALL);
}

} // namespace idxbench
