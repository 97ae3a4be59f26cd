#include "net/SessionSocket.h"

#include "base/RyClock.h"
#include "base/RyClockPace.h"
#include "net/HostTable.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace rynet {

namespace {
constexpr int kSliceMs = 50;                 // longest real wait before the clock is read again
constexpr int kUnlimitedSliceMs = 200;
constexpr size_t kReadChunk = 256u << 10;
constexpr size_t kMinRoom = 16u << 10;       // the least room a read is given
constexpr size_t kKeepBuffer = 1u << 20;     // the read buffer shrinks back to this when idle
// The bounded look for a due frame: long enough for a peer that answers at once on another
// core, short against the sleep and wake-up it saves; each turn yields the core to any thread
// that waits for it (on a busy two-core machine, often the peer itself).
constexpr auto kLookFor = std::chrono::microseconds(100);
// A look that runs out turns the looking off for the next reads, unless the frame came within
// another such bound: a peer that answers at about the bound is not a slow one.
constexpr unsigned kSkipsAfterMiss = 8;
constexpr auto kSoonAfterMiss = kLookFor;
// A turn that took this long gave the core to another thread: the machine is busy, and looking
// on would hand the core away again and wait for its return. Reads then sleep for a while. The
// while is a time, not a count of reads: a busy machine is a state of the machine, and a client
// that reads once in a while (a user browsing) should not sleep through many minutes of reads.
constexpr auto kBusyTurn = std::chrono::microseconds(20);
constexpr auto kBusyPause = std::chrono::milliseconds(10);

// The socket stays blocking: a wait without limit sleeps in the kernel in one call, as plain
// TCP does; waits with a limit use MSG_DONTWAIT and poll in slices of the clock.
void setBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return;
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (wanted != flags) fcntl(fd, F_SETFL, wanted);
}

void setNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int waitFlags(const Deadline& deadline) { return deadline.unlimited() ? 0 : MSG_DONTWAIT; }
} // namespace

Deadline::Deadline(int timeoutSec)
    : unlimited_(timeoutSec < 0), endMs_(ryclock::nowMs() + (timeoutSec > 0 ? int64_t(timeoutSec) * 1000 : 0)) {}

Deadline Deadline::inMs(int64_t clockMs) {
    return Deadline(clockMs < 0, ryclock::nowMs() + (clockMs > 0 ? clockMs : 0));
}

Deadline Deadline::onProgress(int64_t clockMs, int64_t stallMs) {
    Deadline deadline = inMs(clockMs);
    if (!deadline.unlimited_) deadline.stallMs_ = std::max<int64_t>(0, stallMs);
    return deadline;
}

void Deadline::progressed() {
    if (stallMs_ >= 0) endMs_ = ryclock::nowMs() + stallMs_;
}

bool Deadline::expired() const { return !unlimited_ && ryclock::nowMs() >= endMs_; }

int Deadline::sliceMs() const {
    if (unlimited_) return kUnlimitedSliceMs;
    int64_t left = endMs_ - ryclock::nowMs();
    if (left <= 0) return 0;
    // The installed clock's own pace: a clock running faster than the process's scale would
    // otherwise see a whole slice of its time pass before the deadline is read again.
    return int(std::clamp<int64_t>(ryclock::installedRealMs(left), 1, kSliceMs));
}

void SessionSocket::adopt(int fd) {
    close();
    setNoDelay(fd);
    setBlocking(fd, true);
    lookSkips_ = 0;
    missedAt_ = {};
    frameDue_.store(true, std::memory_order_relaxed);
    fd_.store(fd);
}

void SessionSocket::close() {
    // Shut first, in every case: a thread waiting in a read, with a limit or none, returns (a
    // close alone leaves a wait without limit asleep on the file it still holds, and the peer
    // sees no end); the descriptor and the buffers go once that read has left.
    shutdownBoth();
    std::lock_guard<std::mutex> reading(reading_);
    {
        std::lock_guard<std::mutex> lock(closing_);
        int fd = fd_.exchange(-1);
        if (fd >= 0) ::close(fd);
    }
    broken_.store(false);
    shut_.store(false);
    in_.clear();
    in_.shrinkTo(kKeepBuffer);
    head_ = 0;
    pendingFrame_ = 0;
    received_ = 0;
}

void SessionSocket::shutdownBoth() {
    std::lock_guard<std::mutex> lock(closing_);
    int fd = fd_.load();
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    shut_.store(true);
}

void SessionSocket::shutdownSend() {
    std::lock_guard<std::mutex> lock(closing_);
    int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

bool SessionSocket::awaitAcknowledged(const Deadline& deadline) {
    for (;;) {
        int fd = fd_.load();
        int unacknowledged = 0;
        if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return false;
        if (unacknowledged == 0) return true;
        if (deadline.expired()) return false;
        sched_yield();
    }
}

COzError SessionSocket::fail(const FXCodeLocation& at, int err, const char* what) {
    return FXErrorUtil::ErrorErrNo(at, err, "%s: %s", what, strerror(err));
}

SessionSocket::Wait SessionSocket::waitFor(short events, const Deadline& deadline) {
    for (;;) {
        int fd = fd_.load();
        if (fd < 0) return Wait::Failed;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, deadline.sliceMs());
        if (rc > 0) return Wait::Ready;
        if (rc < 0 && errno != EINTR) return Wait::Failed;
        if (rc == 0 && deadline.expired()) return Wait::TimedOut;
    }
}

COzError SessionSocket::connectTo(const std::string& address, int port, const Deadline& deadline, bool& timedOut) {
    close();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (port <= 0 || port > kHighestPort || inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "bad address %s:%d", address.c_str(), port);
    // Non-blocking from the start: the connect alone waits on the clock.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(FX_HERE, errno, "socket");
    setNoDelay(fd);
    lookSkips_ = 0;
    missedAt_ = {};
    fd_.store(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        setBlocking(fd, true);
        return COzError::Success();
    }
    if (errno != EINPROGRESS) {
        int err = errno;
        close();
        return fail(FX_HERE, err, "connect");
    }
    Wait w = waitFor(POLLOUT, deadline);
    int err = 0;
    socklen_t len = sizeof err;
    if (w == Wait::Ready && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        setBlocking(fd, true);
        return COzError::Success();
    }
    close();
    if (w == Wait::TimedOut) {
        timedOut = true;
        return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "connect to %s:%d timed out", address.c_str(), port);
    }
    return fail(FX_HERE, err ? err : ECONNREFUSED, "connect");
}

COzError SessionSocket::sendAll(const uint8_t* data, size_t size, const Deadline& deadline, bool& timedOut) {
    return sendAll(data, size, nullptr, 0, deadline, timedOut);
}

COzError SessionSocket::sendAll(const uint8_t* head, size_t headSize, const uint8_t* body, size_t bodySize,
                                const Deadline& limit, bool& timedOut, size_t* sentBytes) {
    Deadline deadline = limit;
    const size_t size = headSize + bodySize;
    size_t sent = 0;
    struct Report {
        const size_t& sent;
        size_t* out;
        ~Report() {
            if (out) *out = sent;
        }
    } report{sent, sentBytes};
    while (sent < size) {
        int fd = fd_.load();
        if (fd < 0 || broken_.load()) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "session is not connected");
        // What is left of the head, then of the body, in one call.
        iovec parts[2];
        int count = 0;
        if (sent < headSize) parts[count++] = iovec{const_cast<uint8_t*>(head + sent), headSize - sent};
        const size_t bodySent = sent > headSize ? sent - headSize : 0;
        if (bodySize > bodySent) parts[count++] = iovec{const_cast<uint8_t*>(body + bodySent), bodySize - bodySent};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | waitFlags(deadline));
        if (n > 0) {
            sent += size_t(n);
            deadline.progressed();
            frameDue_.store(true, std::memory_order_relaxed);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Wait w = waitFor(POLLOUT, deadline);
            if (w == Wait::Ready) continue;
            if (sent) broken_.store(true);
            if (w == Wait::TimedOut) {
                timedOut = true;
                return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "send timed out");
            }
            return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "session closed while sending");
        }
        int err = n < 0 ? errno : EPIPE;
        broken_.store(true);
        return fail(FX_HERE, err, "send");
    }
    return COzError::Success();
}

COzError SessionSocket::readFrame(rywire::FrameView& view, const Deadline& limit, bool& timedOut,
                                 const rywire::FrameKind* only) {
    Deadline deadline = limit;   // a limit on progress starts over with each read that brings bytes
    std::lock_guard<std::mutex> reading(reading_);
    if (pendingFrame_) {
        head_ += pendingFrame_;
        pendingFrame_ = 0;
        if (head_ == in_.size()) {
            in_.clear();
            head_ = 0;
            in_.shrinkTo(kKeepBuffer);
        }
    }
    for (;;) {
        size_t have = in_.size() - head_;
        size_t need = 0;
        const char* why = "";
        rywire::FrameParse st = rywire::parseFrame(in_.data() + head_, have, view, need, why, only);
        if (st == rywire::FrameParse::Frame) {
            pendingFrame_ = need;
            frameDue_.store(false, std::memory_order_relaxed);
            return COzError::Success();
        }
        if (st == rywire::FrameParse::Bad) {
            broken_.store(true);
            return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "protocol error from peer: %s", why);
        }
        int fd = fd_.load();
        if (fd < 0 || broken_.load()) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "session is not connected");
        // Room grows only as bytes arrive, and only when the room left runs short. A new
        // session starts small: most exchange a few short frames, and a large first buffer per
        // session would grow and trim the heap (faulting its pages in again) on every one. Each
        // growth adds about what the session has received so far (the buffer doubles), up to a
        // read chunk: a stream reads in large chunks soon, while the length a frame announces
        // never sizes the room, so a peer that announces much and sends little costs what it sent.
        if (in_.capacity() - in_.size() < kMinRoom) {
            if (head_) {
                std::memmove(in_.data(), in_.data() + head_, have);
                in_.resize(have);
                head_ = 0;
            }
            if (in_.capacity() - in_.size() < kMinRoom)
                in_.reserve(in_.size() + std::clamp(received_, kMinRoom, kReadChunk));
        }
        ssize_t n = receiveSome(fd, in_.data() + in_.size(), in_.capacity() - in_.size(), deadline);
        if (n > 0) {
            in_.resize(in_.size() + size_t(n));
            received_ += size_t(n);
            deadline.progressed();
            continue;
        }
        if (n == 0) {
            broken_.store(true);
            return FXErrorUtil::ErrorErrNo(FX_HERE, ECONNRESET, "connection closed by peer");
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            int err = errno;
            broken_.store(true);
            return fail(FX_HERE, err, "receive");
        }
        Wait w = waitFor(POLLIN, deadline);
        if (w == Wait::TimedOut) {
            timedOut = true;
            return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "receive timed out");
        }
        if (w == Wait::Failed) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "session closed while receiving");
    }
}

ssize_t SessionSocket::receiveSome(int fd, uint8_t* to, size_t room, const Deadline& deadline) {
    using Clock = std::chrono::steady_clock;
    const bool singleLook = !deadline.unlimited() && deadline.expired();
    if (!singleLook && frameDue_.load(std::memory_order_relaxed)) {
        if (lookSkips_ > 0) {
            --lookSkips_;
        } else if (Clock::now() >= quietAfter_) {
            ssize_t n = ::recv(fd, to, room, MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
            auto turn = Clock::now();
            const auto until = turn + kLookFor;
            bool busy = false;
            while (turn < until) {
                sched_yield();
                n = ::recv(fd, to, room, MSG_DONTWAIT);
                if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
                const auto next = Clock::now();
                if (next - turn > kBusyTurn) {
                    busy = true;
                    quietAfter_ = next + kBusyPause;
                    break;
                }
                turn = next;
            }
            if (!busy) {
                lookSkips_ = kSkipsAfterMiss;
                missedAt_ = turn;
            }
        }
    }
    const ssize_t n = ::recv(fd, to, room, waitFlags(deadline));
    if (n > 0 && missedAt_ != Clock::time_point()) {
        if (Clock::now() - missedAt_ < kSoonAfterMiss) lookSkips_ = 0;
        missedAt_ = Clock::time_point();
    }
    return n;
}

COzError SessionSocket::peekFrame(rywire::FrameView& view, const Deadline& deadline, bool& timedOut) {
    COzError err = readFrame(view, deadline, timedOut);
    // The frame's bytes stay where they are: the next read parses them again.
    pendingFrame_ = 0;
    return err;
}

void SessionSocket::finish(const Deadline& deadline) {
    int fd = fd_.load();
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    for (;;) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (waitFor(POLLIN, deadline) != Wait::Ready) break;
    }
    close();
}

bool SessionSocket::partFrameBuffered() const {
    const size_t unread = in_.size() - head_ - pendingFrame_;
    if (!unread) return false;
    rywire::FrameView view;
    size_t need = 0;
    const char* why = "";
    return rywire::parseFrame(in_.data() + head_ + pendingFrame_, unread, view, need, why) == rywire::FrameParse::NeedMore;
}

bool SessionSocket::waitReadable(int realMs) {
    size_t unread = in_.size() - head_ - pendingFrame_;
    if (unread) {
        rywire::FrameView view;
        size_t need = 0;
        const char* why = "";
        if (rywire::parseFrame(in_.data() + head_ + pendingFrame_, unread, view, need, why) != rywire::FrameParse::NeedMore)
            return true;
    }
    int fd = fd_.load();
    if (fd < 0 || broken_.load()) return true;   // the next read reports it at once
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, realMs < 0 ? 0 : realMs);
    return rc != 0;
}

SessionSocket::Waiting SessionSocket::look(int& error) {
    error = 0;
    int fd = fd_.load();
    if (fd < 0 || broken_.load()) return Waiting::Ended;
    if (in_.size() > head_ + pendingFrame_) return Waiting::Bytes;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Waiting::Bytes;
    if (n == 0) return Waiting::Ended;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Waiting::Nothing;
    error = errno;
    return Waiting::Ended;
}

int SessionSocket::probe() {
    int error = 0;
    if (look(error) != Waiting::Ended) return 0;   // bytes waiting: alive
    return error ? error : 1;
}

SessionSocket::Waiting SessionSocket::waiting() {
    int error = 0;
    return look(error);
}

} // namespace rynet
