#include "net/CRyNetworkServer.h"

#include "base/RyClock.h"
#include "base/RyThread.h"
#include "config/RYPlatformInfo.h"
#include "log/RyLogBackend.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <unordered_map>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How much of the bound one address may hold in connections not yet attached: an eighth, and at
// least eight (a few jobs of one client, or clients behind one address, start together).
size_t addressShare(size_t bound) { return std::min(bound, std::max<size_t>(bound / 8, 8)); }
// The attach time-out (at least a second) in real ms.
int64_t attachTimeoutRealMs(int attachTimeoutSec) {
    return ryclock::realMs(int64_t(std::max(attachTimeoutSec, 1)) * 1000);
}
// A connection not yet attached is protected for a sixth of its attach time-out (real ms): only
// the global pace on young evictions reaches it meanwhile.
int64_t protectedAgeMs(int attachTimeoutSec) { return std::max<int64_t>(attachTimeoutRealMs(attachTimeoutSec) / 6, 1); }
// How long an address that left idle connections is remembered: the attach time-out (real ms).
int64_t leftIdleMemoryMs(int attachTimeoutSec) {
    return std::max<int64_t>(attachTimeoutRealMs(attachTimeoutSec), 1000);
}
// The pace of evictions that addresses which lately left idle connections set off.
constexpr double kLeftIdleEvictionsPerSecond = 100;
constexpr double kLeftIdleEvictionBurst = 8;
// The most addresses remembered, per place of the bound.
constexpr size_t kLeftIdleMemoryPerPlace = 4;
// How long a newcomer that came at the bound with no place waits for its attach (clock seconds).
constexpr int kParkedAttachSec = 1;
// The pause after an accept that failed for want of descriptors or memory.
constexpr int64_t kAcceptPauseRealMs = 100;

bool resourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

} // namespace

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
    const int most = RYPlatformInfo().getRegInt(kConfigSection, kMaxSessionsName, kDefaultMaxSessions);
    std::lock_guard<std::mutex> lock(mutex_);
    maxSessions_ = size_t(most > 0 ? most : kDefaultMaxSessions);
    share_ = addressShare(maxSessions_);
    const auto now = Clock::now();
    // In each protected age at most an address's share of young connections give way.
    youngPace_.reset(double(share_) * 1000 / double(protectedAgeMs(attachTimeoutSec_)), double(share_), now);
    leftIdlePace_.reset(kLeftIdleEvictionsPerSecond, kLeftIdleEvictionBurst, now);
    leftIdle_.clear();
    stopping_ = false;
    if (int err = startThread(fd); err != 0) {
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "no thread to accept sessions on %s:%d: %s", address, port,
                                       strerror(err));
    }
    listenFd_ = fd;
    port_ = ntohs(sa.sin_port);
    accepting_ = 1;
    return COzError::Success();
}

int CRyNetworkServer::startThread(int listenFd) {
    threads_.emplace_back();
    const Threads::iterator self = std::prev(threads_.end());
    // The new thread finds its place only under the lock, which is held until it is filled.
    const int err = rythread::start(*self, [this, listenFd, self] { serveConnections(listenFd, self); });
    if (err != 0) threads_.erase(self);
    return err;
}

void CRyNetworkServer::refuse(const std::string& why, std::string& line) {
    if (refusing_) return;
    refusing_ = true;
    line = "session server on port " + std::to_string(port_) + " refuses connections: " + why;
}

void CRyNetworkServer::joinEnded() {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended.swap(ended_);
    }
    for (std::thread& t : ended) t.join();
}

// One thread always waits in accept: a thread that takes a connection while no other waits
// starts the next waiter before it serves its session (and refuses the connection when it
// cannot, staying the waiter). Stop shuts the listening socket, which ends every accept at once.
void CRyNetworkServer::serveConnections(int listenFd, Threads::iterator self) {
    for (;;) {
        sockaddr_in from{};
        socklen_t fromBytes = sizeof from;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &fromBytes, SOCK_CLOEXEC);
        if (stopping_.load()) {
            if (fd >= 0) ::close(fd);
            break;
        }
        if (fd < 0) {
            pauseAfterAcceptFailure(listenFd, errno);
            continue;
        }
        // A connection taken in a descriptor freed by giving way is still the same run of failures.
        int gaveWay = gaveWayForDescriptor_.load();
        while (gaveWay > 0 && !gaveWayForDescriptor_.compare_exchange_weak(gaveWay, gaveWay - 1)) {
        }
        if (gaveWay == 0) acceptFailing_ = false;
        auto entry = std::make_shared<Entry>();
        std::string line;
        bool serve = false;
        {
            // Known to Stop before its session runs, so Stop can always wake it.
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopping_.load()) {
                ::close(fd);
                break;
            }
            entry->peer = from.sin_addr.s_addr;
            entry->taken = Clock::now();
            // Nothing here waits. A newcomer with no place, or whose eviction is paced, is parked:
            // it holds no place, and takes one only once its attach has come (see runConnection);
            // the oldest parked one gives way to the next past the parked bound (an address's share).
            const bool full = placesHeld() >= maxSessions_;
            Pace* pace = nullptr;
            std::shared_ptr<Entry> victim = givingWay(entry->peer, full, entry->taken, pace);
            std::string noPlace;
            bool closeNow = false;
            if (full && !victim) {
                noPlace = std::to_string(placesHeld()) + " sessions run, the most it serves";
                // Where every place holds an attached session that goes on, no attach could take
                // one (as takePlaceOnAttach finds): the newcomer is closed at once. A connection
                // that is ending still holds its place until its thread lets it go: the newcomer
                // waits for its attach then, and may take that place. From an address not
                // remembered, givingWay found no connection idle at all; from one remembered, it
                // may have passed over young ones.
                Pace* unpaced = nullptr;
                closeNow = std::none_of(live_.begin(), live_.end(), [](const std::shared_ptr<Entry>& e) { return e->closing; }) &&
                           (!leftIdle(entry->peer, entry->taken) || !givingWay(entry->peer, true, entry->taken, unpaced, true));
            } else if (victim && pace && !pace->take(entry->taken)) {
                noPlace = "connections that have not attached give way no faster than their pace";
            }
            if (!noPlace.empty()) victim.reset();
            if (closeNow) {
                refuse(noPlace, line);
            } else if (int err = accepting_ == 1 ? startThread(listenFd) : 0; err != 0) {
                refuse(std::string("no thread can start: ") + strerror(err), line);
            } else if (!noPlace.empty()) {
                refuse(noPlace + "; a newcomer is kept " + std::to_string(kParkedAttachSec) +
                           " s for its attach without a place",
                       line);
                if (parked_ >= share_) {
                    const auto oldest = std::find_if(live_.begin(), live_.end(), [](const std::shared_ptr<Entry>& e) {
                        return e->parked && !e->evicted && !e->closing;
                    });
                    if (oldest != live_.end()) {
                        unpark(**oldest);
                        evict(*oldest, entry->taken);
                    }
                }
                entry->parked = true;
                ++parked_;
                serve = true;
            } else {
                if (victim) evict(victim, entry->taken);
                serve = true;
                // A run of refusals ends once a newcomer takes a place without pushing one out:
                // a flood served and refused by turns is said once.
                if (!victim) refusing_ = false;
                if (full && !displacing_)
                    line = "session server on port " + std::to_string(port_) +
                           " is full: connections that have not attached give way to new ones";
                displacing_ = full;
            }
            if (serve) {
                ++serving_;
                changed_.notify_all();
                if (accepting_ > 1) --accepting_; // else the thread just started waits instead
                entry->session.socket().adopt(fd);
                live_.push_back(entry);
            }
        }
        if (!line.empty()) rylog::writeText(*rylog::defaultProgram(), 1, 0, "CRyNetworkServer", line.c_str());
        if (!serve) {
            ::close(fd); // after the line: a peer that sees its connection end finds it logged
            continue;
        }
        runConnection(entry);
        entry.reset();
        std::unique_lock<std::mutex> lock(mutex_);
        --serving_;
        changed_.notify_all(); // a place is free
        if (stopping_.load() || accepting_ >= kIdleThreads) return leave(self, lock); // enough wait
        ++accepting_;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    --accepting_;
    leave(self, lock);
}

void CRyNetworkServer::Pace::reset(double rate, double most, Clock::time_point now) {
    perSecond = rate;
    burst = most;
    tokens = most;
    at = now;
}

bool CRyNetworkServer::Pace::take(Clock::time_point now) {
    tokens = std::min(burst, tokens + perSecond * std::chrono::duration<double>(now - at).count());
    at = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
}

const CRyNetworkServer::Remembered* CRyNetworkServer::leftIdle(uint32_t address, Clock::time_point now) const {
    const auto it = leftIdle_.find(address);
    return it != leftIdle_.end() && now < it->second.until ? &it->second : nullptr;
}

bool CRyNetworkServer::takenSinceLeftIdle(const Entry& e, Clock::time_point now) const {
    const Remembered* r = leftIdle(e.peer, now);
    return r && e.taken >= r->since;
}

void CRyNetworkServer::rememberIdle(uint32_t address, Clock::time_point now) {
    const size_t most = kLeftIdleMemoryPerPlace * maxSessions_;
    auto known = leftIdle_.find(address);
    if (known == leftIdle_.end() && leftIdle_.size() >= most) {
        for (auto it = leftIdle_.begin(); it != leftIdle_.end();)
            it = now < it->second.until ? std::next(it) : leftIdle_.erase(it);
        // Still full: the one remembered the shortest while left goes (an address forgotten
        // evicts only on the global pace, as any other).
        if (leftIdle_.size() >= most)
            leftIdle_.erase(std::min_element(leftIdle_.begin(), leftIdle_.end(), [](const auto& a, const auto& b) {
                return a.second.until < b.second.until;
            }));
    }
    Remembered& r = known != leftIdle_.end() ? known->second : leftIdle_[address];
    if (!(now < r.until)) r.since = now; // a new span; one still running keeps its start
    r.until = now + std::chrono::milliseconds(leftIdleMemoryMs(attachTimeoutSec_));
}

std::shared_ptr<CRyNetworkServer::Entry> CRyNetworkServer::givingWay(uint32_t from, bool full, Clock::time_point now,
                                                                      Pace*& pace, bool youngToo) {
    pace = nullptr;
    const bool fromLeftIdle = leftIdle(from, now) != nullptr;
    const auto protectedUntil = now - std::chrono::milliseconds(protectedAgeMs(attachTimeoutSec_));
    size_t heldByFrom = 0;
    std::shared_ptr<Entry> own, ofIdleLeaver, pastProtection, oldest;
    // live_ holds the connections in the order they were taken: the first of each kind waited longest.
    for (const std::shared_ptr<Entry>& e : live_) {
        if (e->attached || e->evicted || e->closing || e->parked) continue;
        if (e->peer == from && heldByFrom++ == 0) own = e;
        if (!ofIdleLeaver && takenSinceLeftIdle(*e, now)) ofIdleLeaver = e;
        if (!pastProtection && e->taken <= protectedUntil) pastProtection = e;
        if (!oldest) oldest = e;
    }
    Pace* const leaverPace = fromLeftIdle ? &leftIdlePace_ : nullptr;
    if (!full) return nullptr; // below the bound every newcomer is served
    if (heldByFrom >= share_) { // its own give way; the first time at once (the address is then remembered)
        pace = leaverPace;
        return own;
    }
    pace = leaverPace;
    if (ofIdleLeaver) return ofIdleLeaver;
    if (pastProtection) return pastProtection;
    if (fromLeftIdle && !youngToo) return nullptr; // never a young connection's place
    pace = &youngPace_;
    return oldest;
}

bool CRyNetworkServer::takePlaceOnAttach(Entry& parked) {
    // Chosen while the newcomer is still parked: it is never its own victim.
    std::shared_ptr<Entry> victim;
    if (placesHeld() >= maxSessions_) { // no place came free meanwhile
        // It has shown that it attaches: a connection gives way to it as to a newcomer at the
        // bound, on no pace, else the one idle longest.
        Pace* unpaced = nullptr;
        victim = givingWay(parked.peer, true, Clock::now(), unpaced, true);
        if (!victim) return false; // every place holds an attached session
    }
    unpark(parked);
    if (victim) evict(victim, Clock::now());
    return true;
}

void CRyNetworkServer::unpark(Entry& parked) {
    parked.parked = false;
    --parked_;
}

void CRyNetworkServer::evict(const std::shared_ptr<Entry>& victim, Clock::time_point now) {
    victim->evicted = true;
    ++evicted_;
    rememberIdle(victim->peer, now);
    victim->session.socket().shutdownBoth(); // its attach read ends at once
}

void CRyNetworkServer::pauseAfterAcceptFailure(int listenFd, int err) {
    if (err == EINTR || err == ECONNABORTED || stopping_.load()) return; // passing: try again now
    if (!acceptFailing_.exchange(true)) {
        const std::string line = "session server on port " + std::to_string(port_) + " cannot accept (" +
                                 (resourceShortage(err) ? "out of descriptors or memory: " : "") + strerror(err) +
                                 "); trying again every " + std::to_string(kAcceptPauseRealMs) + " ms";
        rylog::writeText(*rylog::defaultProgram(), 1, 0, "CRyNetworkServer", line.c_str());
    }
    // Not a poll on the listening socket: it stays readable while a connection waits. A session
    // that ends frees a descriptor and Stop ends the pause; either wakes it early.
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t serving = serving_;
    // Out of descriptors while a connection waits to be taken (accept fails so even when none
    // does): idle connections may hold every descriptor, so one gives way, as at the bound, and
    // its thread's end wakes the pause.
    pollfd pending{listenFd, POLLIN, 0};
    if ((err == EMFILE || err == ENFILE) && ::poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN)) {
        // Chosen as at the bound for a newcomer from no address, with no pace: this frees a
        // descriptor, not a place.
        const auto now = Clock::now();
        Pace* unpaced = nullptr;
        if (const std::shared_ptr<Entry> victim = givingWay(0, true, now, unpaced)) {
            evict(victim, now);
            ++gaveWayForDescriptor_;
        }
    }
    changed_.wait_for(lock, std::chrono::milliseconds(kAcceptPauseRealMs),
                      [&] { return stopping_.load() || serving_ < serving; });
}

// The thread's handle goes to ended_, where the next thread that ends (or Stop) joins it; the
// threads that ended before are joined here, so no more than one ended thread is ever unjoined
// for long.
void CRyNetworkServer::leave(Threads::iterator self, std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> earlier;
    earlier.swap(ended_);
    ended_.push_back(std::move(*self));
    threads_.erase(self);
    changed_.notify_all();
    lock.unlock();
    for (std::thread& t : earlier) t.join();
}

void CRyNetworkServer::runConnection(const std::shared_ptr<Entry>& entry) {
    rywire::AttachRequest request;
    long long handle = 0;
    int attachWaitSec;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        attachWaitSec = entry->parked ? kParkedAttachSec : attachTimeoutSec_;
    }
    bool attached = !stopping_.load() && !entry->session.acceptAttach(attachWaitSec, request).IsError();
    if (attached) {
        std::lock_guard<std::mutex> lock(mutex_);
        attached = !entry->evicted; // an attach that came as its place was given away is not served
        if (attached && entry->parked) attached = takePlaceOnAttach(*entry);
        entry->attached = attached;
    }
    if (attached) {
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
        // Places held as it ends, its own counted (one waiting without a place counts as one):
        // an address is remembered for a connection that ended idle only where it held a place
        // others could have had. Below the bound nobody waited for it.
        const bool atBound = placesHeld() + (entry->parked ? 1 : 0) >= maxSessions_;
        if (entry->parked) unpark(*entry);
        if (entry->evicted) --evicted_;
        else if (!entry->attached && atBound && !stopping_.load()) rememberIdle(entry->peer, Clock::now()); // ran out or ended idle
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
    {
        // Every thread ends on its own (its session's socket shut) and leaves threads_.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.notify_all(); // a pause after a failed accept, a wait for an evicted place
        for (auto& e : live_) e->session.socket().shutdownBoth();
        changed_.wait(lock, [&] { return threads_.empty(); });
    }
    joinEnded();
    ::close(listenFd_);
    listenFd_ = -1;
}

size_t CRyNetworkServer::AddressShare() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return share_;
}

size_t CRyNetworkServer::ThreadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

bool CRyNetworkServer::WaitForThreads(size_t count, int timeoutSec) {
    bool fewEnough;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        fewEnough = changed_.wait_for(lock, std::chrono::milliseconds(ryclock::realMs(int64_t(timeoutSec) * 1000)),
                                      [&] { return threads_.size() <= count; });
    }
    joinEnded();
    return fewEnough;
}

namespace {

// How often a wait for a lent session looks at its caller's reasons to give up: real
// milliseconds on the real clock, clock milliseconds on a test clock (which cannot wake a waiter).
constexpr int64_t kLendSliceMs = 20;

} // namespace

COzError CRyNetworkServer::AcquireSession(long long handle, CRyNetwork** session, int timeoutSec,
                                          const std::function<bool()>& giveUp) {
    if (session) *session = nullptr;
    const int64_t deadline = ryclock::nowMs() + int64_t(std::max(timeoutSec, 0)) * 1000;
    std::unique_lock<std::mutex> lock(mutex_);
    bool counted = false;
    auto uncount = [&] {
        if (!counted) return;
        counted = false;
        --borrowers_;
        changed_.notify_all();
    };
    for (;;) {
        auto it = sessions_.find(handle);
        if (it == sessions_.end() || it->second->closing) {
            uncount();
            return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "no session for handle %lld", handle);
        }
        Entry& entry = *it->second;
        if (!entry.lent) {
            uncount();
            entry.lent = true;
            entry.holder = std::this_thread::get_id();
            if (session) *session = &entry.session;
            return COzError::Success();
        }
        if (entry.holder == std::this_thread::get_id()) {
            uncount();
            return FXErrorUtil::ErrorErrNo(FX_HERE, EDEADLK, "session handle %lld is held by this thread", handle);
        }
        const int64_t left = deadline - ryclock::nowMs();
        if (left <= 0) {
            uncount();
            return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "session handle %lld is still lent after %d s", handle,
                                           timeoutSec);
        }
        if (!counted) {
            counted = true;
            ++borrowers_;
            changed_.notify_all();
        }
        lock.unlock();
        const bool givenUp = giveUp && giveUp();
        if (!givenUp && !ryclock::usingRealClock()) ryclock::sleepMs(std::min(left, kLendSliceMs));
        lock.lock();
        if (givenUp) {
            uncount();
            return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "wait for session handle %lld given up", handle);
        }
        if (ryclock::usingRealClock())
            changed_.wait_for(lock, std::chrono::milliseconds(std::min(ryclock::realMs(left), kLendSliceMs)));
    }
}

bool CRyNetworkServer::WaitForServing(size_t count, int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ryclock::realMs(int64_t(timeoutSec) * 1000)),
                             [&] { return serving_ >= count; });
}

bool CRyNetworkServer::WaitForServingAtMost(size_t count, int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ryclock::realMs(int64_t(timeoutSec) * 1000)),
                             [&] { return serving_ <= count; });
}

bool CRyNetworkServer::WaitForBorrowers(size_t count, int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ryclock::realMs(int64_t(timeoutSec) * 1000)),
                             [&] { return borrowers_ >= count; });
}

COzError CRyNetworkServer::ReleaseSession(long long handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(handle);
    if (it == sessions_.end() || !it->second->lent)
        return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "session handle %lld is not lent", handle);
    it->second->lent = false;
    it->second->holder = std::thread::id();
    changed_.notify_all();
    return COzError::Success();
}

std::vector<long long> CRyNetworkServer::GetSessionHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<long long> handles;
    for (auto& s : sessions_) handles.push_back(s.first);
    return handles;
}
