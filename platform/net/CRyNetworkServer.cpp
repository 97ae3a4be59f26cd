#include "net/CRyNetworkServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

CRyNetworkServer::CRyNetworkServer() = default;

CRyNetworkServer::~CRyNetworkServer() { Stop(); }

COzError CRyNetworkServer::Listen(const char* address, int port) {
    if (listenFd_ >= 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EALREADY, "server already listens");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address ? address : "127.0.0.1", &sa.sin_addr) != 1)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "bad listen address %s", address);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "socket: %s", strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        int err = errno;
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "cannot listen on %s:%d: %s", address, port, strerror(err));
    }
    listenFd_ = fd;
    port_ = ntohs(sa.sin_port);
    stopping_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = 1;
    threads_.emplace_back([this, fd] { serveConnections(fd); });
    return COzError::Success();
}

// One thread always waits in accept: a thread that takes a connection while no other waits
// starts the next waiter before it serves its session. Stop shuts the listening socket, which
// ends every accept at once.
void CRyNetworkServer::serveConnections(int listenFd) {
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (stopping_.load()) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            if (errno != EINTR && errno != ECONNABORTED) {
                pollfd p{listenFd, POLLIN, 0};
                ::poll(&p, 1, 50);
            }
            continue;
        }
        auto entry = std::make_shared<Entry>();
        entry->session.socket().adopt(fd);
        {
            // Known to Stop before its session runs, so Stop can always wake it.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_.load()) return;
            live_.push_back(entry);
            if (--accepting_ == 0) {
                ++accepting_;
                threads_.emplace_back([this, listenFd] { serveConnections(listenFd); });
            }
        }
        runConnection(entry);
        entry.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        ++accepting_;
    }
}

void CRyNetworkServer::runConnection(const std::shared_ptr<Entry>& entry) {
    rywire::AttachRequest request;
    long long handle = 0;
    if (!stopping_.load() && !entry->session.acceptAttach(attachTimeoutSec_, request).IsError()) {
        rywire::AttachReply reply;
        SessionBody body;
        if (handler_) {
            handler_(request, reply, body);
        } else {
            reply.status = ENOENT;
            reply.errorText = "nothing is served here";
        }
        if (reply.status == 0 && !body) {
            reply.status = ENOENT;
            reply.errorText = "no session body";
        }
        bool accepted = !entry->session.answerAttach(reply, "port " + std::to_string(port_)).IsError() &&
                        reply.status == 0;
        if (accepted) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                handle = nextHandle_++;
                sessions_[handle] = entry;
            }
            body(handle, entry->session);
        }
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        entry->closing = true;
        changed_.wait(lock, [&] { return !entry->lent; });
        if (handle) sessions_.erase(handle);
        live_.erase(std::remove(live_.begin(), live_.end(), entry), live_.end());
        changed_.notify_all();
    }
    entry->session.Reset();
}

void CRyNetworkServer::Stop() {
    if (listenFd_ < 0) return;
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);  // every accept returns
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& e : live_) e->session.socket().shutdownBoth();
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listenFd_);
    listenFd_ = -1;
}

COzError CRyNetworkServer::AcquireSession(long long handle, CRyNetwork** session) {
    if (session) *session = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto it = sessions_.find(handle);
        if (it == sessions_.end() || it->second->closing)
            return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "no session for handle %lld", handle);
        if (!it->second->lent) {
            it->second->lent = true;
            if (session) *session = &it->second->session;
            return COzError::Success();
        }
        changed_.wait(lock);
    }
}

COzError CRyNetworkServer::ReleaseSession(long long handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(handle);
    if (it == sessions_.end() || !it->second->lent)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "session handle %lld is not lent", handle);
    it->second->lent = false;
    changed_.notify_all();
    return COzError::Success();
}

std::vector<long long> CRyNetworkServer::GetSessionHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<long long> handles;
    for (auto& s : sessions_) handles.push_back(s.first);
    return handles;
}
