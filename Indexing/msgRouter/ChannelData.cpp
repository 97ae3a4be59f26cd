// CChannelData: the reply queues, impersonation details, receive folders and the callers'
// wait slices. Private sessions are in PrivateSessions.cpp.
#include "msgRouter/ChannelData.h"

#include "base/RyClock.h"
#include "icommon/TDebuggable.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <random>

// The text is cut at 2047 characters, as the line buffer holds 2048 with the closing null. It is
// then passed on as an argument of "%s", so a percent sign in the finished text is not read as a
// format again.
void routerLog(const char* prefix, int level, const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    TDebuggable log;
    log.setDebugPrefix(prefix);
    log.debug(level, "%s", line);
}

// Ownership leaves the entry through release() before pop_front destroys it; the other order would
// free the message. When the queue is empty, *filed is left as it was.
KZMessageBase* TQueueItem::pop(Filed* filed) {
    if (messages_.empty()) return nullptr;
    KZMessageBase* oldest = messages_.front().message.release();
    if (filed) *filed = messages_.front().filed;
    messages_.pop_front();
    return oldest;
}

CChannelData::CChannelData(RyNetworkPool* pool) : session(nullptr), sessionPool(pool) {}

// Queued messages are freed by their own entries, but held-back replies are raw pointers that no
// queue owns yet, so they are deleted by hand here.
CChannelData::~CChannelData() {
    for (auto& [key, held] : heldReplies_)
        for (const HeldReply& h : held.messages) delete h.message;
}

void CChannelData::stopAll(RyThreadPool* threads) {
    routerLog("CChannelData::stopAll", 3, "begin.\n");
    stop_.store(true);
    wakeWaiters();
    {
        // beginPeerWait tests the stop flag under this same lock. A wait therefore either
        // registered earlier and is shut down here, or sees the flag and does not start.
        std::lock_guard<std::mutex> lock(peerWaitLock_);
        for (CRyNetwork* waited : waitingOn_) waited->Shutdown();
    }
    if (threads) {
        OZSLEEP(100);
        // The caller frees the session and the channel next, so the receive thread must be
        // gone: with its one unlimited wait ended above, it leaves at its next look at the
        // stop flag, at most a polling period away.
        if (!threads->waitForAllThreads(true, true, true, 120)) {
            routerLog("CChannelData::stopAll", 1, "ERROR: the receive thread is slow to stop; still waiting.\n");
            threads->waitForAllThreads(true, true, true, -1);
        }
    } else {
        OZSLEEP(200);
    }
    // The workers do not look at the stop flag: each one runs the receives still in its queue
    // before it ends, and this call waits for that.
    joinFileReceivers();
    routerLog("CChannelData::stopAll", 3, "end.\n");
}

bool CChannelData::beginPeerWait(CRyNetwork* session) {
    std::lock_guard<std::mutex> lock(peerWaitLock_);
    if (stop_.load()) return false;
    waitingOn_.push_back(session);
    return true;
}

void CChannelData::endPeerWait(CRyNetwork* session) {
    std::lock_guard<std::mutex> lock(peerWaitLock_);
    // One entry goes per call, so a session registered twice is still shut down by a stop until
    // its second endPeerWait.
    auto it = std::find(waitingOn_.begin(), waitingOn_.end(), session);
    if (it != waitingOn_.end()) waitingOn_.erase(it);
}

bool CChannelData::isWaitingOnPeer() {
    std::lock_guard<std::mutex> lock(peerWaitLock_);
    return !waitingOn_.empty();
}

bool CChannelData::queueFileReceive(const std::shared_ptr<CRyNetwork>& session, std::function<void()> receive) {
    std::lock_guard<std::mutex> lock(receiversLock_);
    // joinFileReceivers empties the list under this lock after the flag is set, so testing the
    // flag here keeps a new worker from being added behind it and never joined.
    if (stop_.load()) return false;
    // A worker whose session is let go has ended, or is about to: it takes the lock no more.
    for (auto it = receivers_.begin(); it != receivers_.end();) {
        if (it->session) {
            ++it;
            continue;
        }
        it->worker.join();
        it = receivers_.erase(it);
    }
    for (FileReceiver& r : receivers_) {
        if (r.session != session) continue;
        r.queue.push_back(std::move(receive));
        return true;
    }
    // The worker keeps a reference to this element. A std::list leaves it valid while other
    // elements come and go, and also when joinFileReceivers splices it into another list; a vector
    // would not.
    FileReceiver& r = receivers_.emplace_back();
    r.session = session;
    r.queue.push_back(std::move(receive));
    // The new thread first needs the receivers lock, which is held until this method returns, so
    // r.worker is assigned before the thread can mark itself as ended.
    r.worker = std::thread([this, &r] {
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard<std::mutex> held(receiversLock_);
                if (r.queue.empty()) {
                    // The empty queue is seen and the session let go under one lock. A receive for
                    // this session is thus either queued before the test and run, or finds no
                    // worker and starts a new one.
                    r.session.reset();
                    return;
                }
                next = std::move(r.queue.front());
                r.queue.pop_front();
            }
            // Runs without the lock, so a stalled receive does not keep the receive thread from
            // queueing work for other sessions.
            next();
        }
    });
    return true;
}

void CChannelData::joinFileReceivers() {
    std::list<FileReceiver> leaving;
    {
        std::lock_guard<std::mutex> lock(receiversLock_);
        leaving.splice(leaving.begin(), receivers_);
    }
    // Joined outside the lock: a worker takes it to fetch its next receive, so joining while
    // holding it would deadlock.
    for (FileReceiver& r : leaving) r.worker.join();
}

int CChannelData::addItem(long long threadId, KZMessageBase* message, size_t textBytes) {
    if (isTimeToDie()) {
        routerLog("CChannelData::addItem", 1, "Thread Id %lld: message ignored, the channel is stopping.\n", threadId);
        return -1;
    }
    if (!message) {
        routerLog("CChannelData::addItem", 1, "Thread Id %lld: no message given.\n", threadId);
        return -1;
    }
    bool late = false;
    {
        RyCriticalSectionLock lock(&queueLock_);
        // Looked up by caller key, so a reply under a fresh key is held back too. While held it is
        // not in a queue: hasItem does not see it and the queue bounds do not count it.
        auto held = heldReplies_.find(callerKeyLocked(threadId));
        if (held != heldReplies_.end()) {
            // A file pushed for this caller is still coming: its reply waits behind it.
            held->second.messages.push_back(HeldReply{threadId, message, textBytes});
            return 0;
        }
        late = fileLocked(threadId, message, textBytes);
    }
    if (late)
        delete message;
    else
        wakeWaiters();
    return 0;
}

// Example: caller 5 gave up, so the bit of 5 is set and its next request went out under fresh key
// F. A late reply under 5 has no mapping, its bit is set and the open exchange awaits F, not 5, so
// it is reported for destruction. A reply under F maps back to 5 and is filed in queue 5.
bool CChannelData::fileLocked(long long threadId, KZMessageBase* message, size_t textBytes) {
    const long long key = callerKeyLocked(threadId);
    // A key that was given up answers nothing any more, unless its own exchange is under
    // way under it (a key that only shares its bit with a given-up one).
    if (key == threadId && mayBeGivenUp(threadId) && !awaitedUnderLocked(threadId, threadId)) {
        routerLog("CChannelData::addItem", 1,
                  "a reply under the given-up key %lld was destroyed on arrival (%llu so far).\n", threadId,
                  static_cast<unsigned long long>(++lateDestroyed_));
        return true;
    }
    // Arrival numbers start at 1 and rise across all queues, which makes them unique keys of
    // arrivals_ in order of age. A reply with 100 bytes of text counts as 612.
    TQueueItem::Filed filed{++lastArrival_, textBytes + kQueuedMessageOverhead};
    queues_[key].push(message, filed);
    arrivals_.emplace(filed.arrival, key);
    queuedBytes_ += filed.bytes;
    // The newest message stays whatever its size: it may be the one its caller waits for.
    while (arrivals_.size() > 1 && (arrivals_.size() > maxQueuedMessages_ || queuedBytes_ > maxQueuedBytes_))
        evictOldest();
    return false;
}

long long CChannelData::holdRepliesFor(long long wireKey) {
    RyCriticalSectionLock lock(&queueLock_);
    const long long key = callerKeyLocked(wireKey);
    // A first file creates the entry with a count of 0 and raises it to 1; further files for the
    // same caller add to it. The returned key must be kept for the release, because the mapping
    // from the wire key may be gone by then.
    ++heldReplies_[key].files;
    return key;
}

// Each call takes one file off. With two files announced, the first release goes from 2 to 1 and
// returns; the second reaches 0 and files the replies in the order they came.
void CChannelData::releaseRepliesFor(long long key) {
    std::vector<KZMessageBase*> late;
    {
        RyCriticalSectionLock lock(&queueLock_);
        auto held = heldReplies_.find(key);
        if (held == heldReplies_.end() || --held->second.files > 0) return;
        // The given-up test is made now and not when the reply was held, so a reply whose key was
        // given up in the meantime is destroyed. Once stopping, all held replies are.
        for (const HeldReply& h : held->second.messages)
            if (isTimeToDie() || fileLocked(h.threadId, h.message, h.textBytes)) late.push_back(h.message);
        // Erased under the same lock that filed the replies, so a newer reply cannot get into the
        // queue ahead of them.
        heldReplies_.erase(held);
    }
    for (KZMessageBase* message : late) delete message;
    wakeWaiters();
}

// Queue, arrivals_ and queuedBytes_ must change together, or eviction would look for messages that
// have gone. An emptied queue stays in the map.
KZMessageBase* CChannelData::popCounted(std::map<long long, TQueueItem>::iterator queue) {
    TQueueItem::Filed filed;
    KZMessageBase* oldest = queue->second.pop(&filed);
    if (oldest) {
        arrivals_.erase(filed.arrival);
        queuedBytes_ -= filed.bytes;
    }
    return oldest;
}

void CChannelData::evictOldest() {
    auto oldest = arrivals_.begin();
    // Copied first, because popCounted erases the arrivals_ entry that this iterator points to. At
    // least one message must be queued when this is called.
    const long long threadId = oldest->second;
    auto queue = queues_.find(threadId);
    // Each queue is oldest first, so the oldest of all heads its queue.
    delete popCounted(queue);
    if (queue->second.empty()) queues_.erase(queue);
    // Logs the first drop and then one in every thousand (1, 1001, 2001), so a steady overflow
    // does not flood the log.
    if (evicted_++ % 1000 == 0)
        routerLog("CChannelData::addItem", 1,
                  "Thread Id %lld: its oldest reply was dropped unclaimed; the queues hold at most %zu messages and "
                  "%zu bytes (%llu dropped so far).\n",
                  threadId, maxQueuedMessages_, maxQueuedBytes_, static_cast<unsigned long long>(evicted_));
}

// threadId is the caller key, not a fresh wire key. Once the channel is stopping, messages still
// queued are no longer handed out.
KZMessageBase* CChannelData::getItem(long long threadId) {
    if (isTimeToDie()) {
        routerLog("CChannelData::getItem", 1, "Thread Id %lld: message ignored, the channel is stopping.\n", threadId);
        return nullptr;
    }
    RyCriticalSectionLock lock(&queueLock_);
    auto it = queues_.find(threadId);
    return it == queues_.end() ? nullptr : popCounted(it);
}

bool CChannelData::hasItem(long long threadId) {
    RyCriticalSectionLock lock(&queueLock_);
    auto it = queues_.find(threadId);
    return it != queues_.end() && !it->second.empty();
}

void CChannelData::cleanQueue(long long threadId) {
    RyCriticalSectionLock lock(&queueLock_);
    auto it = queues_.find(threadId);
    if (it == queues_.end()) return;
    // The accounting is taken back before the entries are destroyed, as TQueueItem knows nothing
    // of the channel's totals. Replies held back behind a file are not touched.
    it->second.forEachFiled([&](const TQueueItem::Filed& filed) {
        arrivals_.erase(filed.arrival);
        queuedBytes_ -= filed.bytes;
    });
    it->second.cleanQueue();
}

size_t CChannelData::queuedMessages() {
    RyCriticalSectionLock lock(&queueLock_);
    return arrivals_.size();
}

size_t CChannelData::queuedBytes() {
    RyCriticalSectionLock lock(&queueLock_);
    return queuedBytes_;
}

// Nothing is evicted here; lower bounds take effect when the next message is filed.
void CChannelData::setQueueBounds(size_t messages, size_t bytes) {
    RyCriticalSectionLock lock(&queueLock_);
    maxQueuedMessages_ = messages;
    maxQueuedBytes_ = bytes;
}

// A key whose bit is clear goes out as itself. Otherwise its current fresh key is used, or one is
// drawn and recorded in both directions.
long long CChannelData::wireKeyLocked(long long key) {
    auto it = wireKeys_.find(key);
    if (it != wireKeys_.end()) return it->second;
    if (!mayBeGivenUp(key)) return key;
    const long long fresh = freshKeyLocked();
    wireKeys_[key] = fresh;
    callerKeys_[fresh] = key;
    freshOrder_.emplace_back(key, fresh);
    // `left` limits the loop to one pass, so it ends even if many entries are awaited. With a
    // bound of 2 and entries 1 (awaited), 2 and the new 3, entry 1 moves to the back, entry 2 is
    // forgotten, and the size is 2 again.
    for (size_t left = freshOrder_.size(); freshOrder_.size() > maxFreshKeys_ && left > 0; --left) {
        const std::pair<long long, long long> oldest = freshOrder_.front();
        freshOrder_.pop_front();
        auto mapped = wireKeys_.find(oldest.first);
        if (mapped == wireKeys_.end() || mapped->second != oldest.second) continue;   // given up already
        if (awaitedUnderLocked(oldest.first, oldest.second)) {
            freshOrder_.push_back(oldest);   // its reply is awaited: forgetting it would lose the reply
            continue;
        }
        wireKeys_.erase(mapped);
        callerKeys_.erase(oldest.second);
    }
    return fresh;
}

namespace {
// The same key gives the same bit while the size is unchanged, and different keys may share one.
// The arithmetic is unsigned, so negative fresh keys work and overflow simply wraps.
size_t givenUpBit(long long key, size_t bits) {
    uint64_t x = static_cast<uint64_t>(key) + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return size_t((x ^ (x >> 31)) % bits);
}
} // namespace

void CChannelData::markGivenUp(long long wireKey) {
    if (givenUpBits_.empty()) givenUpBits_.resize(givenUpKeyBits_ / 64);
    const size_t bit = givenUpBit(wireKey, givenUpKeyBits_);
    // Bit 200, for example, is bit 8 of word 3. The size must be a multiple of 64, or the last
    // bits would have no word.
    givenUpBits_[bit / 64] |= uint64_t(1) << (bit % 64);
}

// A false answer is certain; a true one may come from another key that shares the bit.
bool CChannelData::mayBeGivenUp(long long wireKey) const {
    if (givenUpBits_.empty()) return false;
    const size_t bit = givenUpBit(wireKey, givenUpKeyBits_);
    return (givenUpBits_[bit / 64] >> (bit % 64)) & 1;
}

void CChannelData::setFreshKeyBound(size_t keys) {
    RyCriticalSectionLock lock(&queueLock_);
    maxFreshKeys_ = keys;
}

void CChannelData::setGivenUpKeyBits(size_t bits) {
    RyCriticalSectionLock lock(&queueLock_);
    // Rounds down to whole words, with one word as the least: 10 and 100 give 64, 200 gives 192.
    givenUpKeyBits_ = bits < 64 ? 64 : bits / 64 * 64;
    // A key's bit depends on the size, so the old bits mean nothing now. The next markGivenUp
    // finds the set empty and allocates it at the new size.
    givenUpBits_.clear();
}

bool CChannelData::awaitedUnderLocked(long long key, long long wireKey) const {
    auto exchange = exchanges_.find(key);
    return exchange != exchanges_.end() && exchange->second.open && exchange->second.wireKey == wireKey;
}

long long CChannelData::callerKeyLocked(long long wireKey) const {
    auto it = callerKeys_.find(wireKey);
    return it == callerKeys_.end() ? wireKey : it->second;
}

long long CChannelData::wireKeyFor(long long key) {
    RyCriticalSectionLock lock(&queueLock_);
    return wireKeyLocked(key);
}

long long CChannelData::callerKeyOf(long long wireKey) {
    RyCriticalSectionLock lock(&queueLock_);
    return callerKeyLocked(wireKey);
}

// The counter is shared by all channels of the process, each with its own queue lock, hence the
// atomic. A key in use is skipped on every draw, but a set bit only on the first 63; the 64th draw
// ignores it, so the search ends.
long long CChannelData::freshKeyLocked() {
    // Negative keys: no thread id is one. The start differs from process to process, so that a
    // peer serving several processes sees keys that differ too.
    static std::atomic<uint64_t> next{uint64_t(std::random_device{}()) << 20};
    for (int draws = 1;; ++draws) {
        const long long key = static_cast<long long>(next.fetch_add(1) | (uint64_t(1) << 63));
        if (queues_.count(key) || exchanges_.count(key) || wireKeys_.count(key) || callerKeys_.count(key)) continue;
        // A set of given-up keys that has filled up would never offer a clear bit.
        if (draws < kFreshKeyDraws && mayBeGivenUp(key)) continue;
        return key;
    }
}

void CChannelData::noteSent(long long key, long long wireKey, uint64_t generation) {
    RyCriticalSectionLock lock(&queueLock_);
    // A caller key has one exchange at a time; a new request replaces the record of the one
    // before.
    exchanges_[key] = Exchange{generation, true, wireKey};
}

void CChannelData::noteAnswered(long long key) {
    RyCriticalSectionLock lock(&queueLock_);
    auto it = exchanges_.find(key);
    // The record is closed but kept, so that stillAwaiting can reopen it with the same wire key
    // and generation.
    if (it != exchanges_.end()) it->second.open = false;
}

void CChannelData::stillAwaiting(long long key) {
    RyCriticalSectionLock lock(&queueLock_);
    auto it = exchanges_.find(key);
    if (it != exchanges_.end()) it->second.open = true;
}

void CChannelData::forgetExchange(long long key) {
    RyCriticalSectionLock lock(&queueLock_);
    exchanges_.erase(key);
}

bool CChannelData::awaitedOn(long long key, uint64_t& generation) {
    RyCriticalSectionLock lock(&queueLock_);
    auto it = exchanges_.find(key);
    if (it == exchanges_.end() || !it->second.open) return false;
    generation = it->second.generation;
    return true;
}

// Example: thread 7 gives up its first request, sent under 7, so 7 is marked and the next request
// goes under fresh key F. If that wait gives up too, F is marked and unmapped, and the request
// after it draws another key. Replies already filed in the queue stay there.
void CChannelData::giveUpKey(long long key, const char* why) {
    long long old = 0;
    {
        RyCriticalSectionLock lock(&queueLock_);
        auto it = exchanges_.find(key);
        if (it == exchanges_.end() || !it->second.open) return;
        old = it->second.wireKey;
        exchanges_.erase(it);
        // The caller key itself too: once its requests have gone under fresh keys, nothing that
        // comes under its own id answers it again.
        markGivenUp(key);
        markGivenUp(old);
        auto fresh = wireKeys_.find(key);
        // With the mapping gone, a late reply under the old key maps to itself and meets its set
        // bit in fileLocked, instead of being filed for the caller.
        if (fresh != wireKeys_.end() && fresh->second == old) {
            wireKeys_.erase(fresh);
            callerKeys_.erase(old);
        }
    }
    routerLog("CChannelData::giveUpKey", 1,
              "Thread Id %lld: %s; key %lld is given up (a reply still coming under it will be destroyed) and the "
              "next requests go under a fresh key.\n",
              key, why, old);
}

void CChannelData::installSession(CRyNetwork* taken) {
    session = taken;
    // The first session gets generation 1, which leaves 0 to mean no session in sessionHolds.
    const uint64_t generation = sessionGeneration_.fetch_add(1) + 1;
    sender_.attach(taken, generation);
}

void CChannelData::giveBackSession() {
    // The sender must let go of the session before the pool gets it back, or a send could still be
    // using it.
    sender_.detach(true);
    if (session) sessionPool->releaseSessionObject(session);
    session = nullptr;
}

void CChannelData::dropOutOfStep(uint64_t generation, const char* why) {
    RyCriticalSectionLock lock(&sessionLock_);
    // The caller may have waited on a session that has since been replaced; without this test its
    // late complaint would shut down the healthy new one.
    if (generation != sessionGeneration_.load()) return;   // already replaced
    if (session) session->ShutdownOutOfStep(why);
    dropped_ = true;
}

void CChannelData::dropHeldSession(const char* why) {
    if (session) session->ShutdownOutOfStep(why);
    dropped_ = true;
}

bool CChannelData::sessionHolds(uint64_t generation) {
    RyCriticalSectionLock lock(&sessionLock_);
    return generation != 0 && generation == sessionGeneration_.load() && session && session->IsConnected() && !dropped_;
}

bool CChannelData::takeDropped() {
    bool was = dropped_;
    dropped_ = false;
    return was;
}

int CChannelData::addToImpersonationInfo(long long threadId, const ImpersonationInfo& info) {
    const char* prefix = "CChannelData::addToImpersonationInfo";
    if (threadId < 0) {
        routerLog(prefix, 1, "Thread Id %lld: It can't be negative\n", threadId);
        return -1;
    }
    RyCriticalSectionLock lock(&queueLock_);
    // emplace leaves an existing entry unchanged, so a thread must remove its details before it
    // can add others.
    if (!m_oMapOfImpersonateItems.emplace(threadId, info).second) {
        routerLog(prefix, 1, "Impersonate details for the thread %lld already exists in the m_oMapOfImpersonateItems\n",
                  threadId);
        return -1;
    }
    return 0;
}

int CChannelData::getImpersonationInfo(long long threadId, ImpersonationInfo& out) {
    RyCriticalSectionLock lock(&queueLock_);
    auto it = m_oMapOfImpersonateItems.find(threadId);
    if (it == m_oMapOfImpersonateItems.end()) return -1;
    out = it->second;
    return 0;
}

int CChannelData::removefromImpersonationInfo(long long threadId) {
    RyCriticalSectionLock lock(&queueLock_);
    m_oMapOfImpersonateItems.erase(threadId);
    return 0;
}

void CChannelData::registerReceiveFolder(long long threadId, const std::string& folder) {
    RyCriticalSectionLock lock(&queueLock_);
    // Unlike the impersonation details, a second registration replaces the folder.
    receiveFolders_[threadId] = folder;
}

void CChannelData::unregisterReceiveFolder(long long threadId) {
    RyCriticalSectionLock lock(&queueLock_);
    receiveFolders_.erase(threadId);
}

bool CChannelData::getReceiveFolder(long long threadId, std::string& folder) {
    RyCriticalSectionLock lock(&queueLock_);
    auto it = receiveFolders_.find(threadId);
    if (it == receiveFolders_.end()) return false;
    folder = it->second;
    return true;
}

// The callers share one condition variable, so all are woken and each looks at its own queue. The
// count tells a waiter that something was filed while it was looking. Call this after filing, with
// the queue lock released.
void CChannelData::wakeWaiters() {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    ++filings_;
    filed_.notify_all();
}

void CChannelData::setSliceSleeper(std::function<void(unsigned)> sleeper) {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    sliceSleeper_ = std::move(sleeper);
}

void CChannelData::waitSlice(long long threadId, unsigned ms) {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    if (sliceSleeper_) {
        // Copied so that the sleeper runs unlocked and may itself file messages, which takes this
        // mutex in wakeWaiters.
        std::function<void(unsigned)> sleeper = sliceSleeper_;
        lock.unlock();
        sleeper(ms);
        return;
    }
    // The timed wait below runs on the steady clock, which a replaced clock does not move, so the
    // slice is slept whole and a filed reply does not shorten it.
    if (!ryclock::usingRealClock()) {
        lock.unlock();
        OZSLEEP(ms);
        return;
    }
    // The slice lasts its full time unless this thread's reply (or the stop) comes first;
    // replies for other threads only make it look again.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ryclock::realMs(ms));
    for (;;) {
        // Read before the queue is checked. A reply filed after the check raises filings_ past
        // `seen`, so the wait below returns at once instead of sleeping through it.
        uint64_t seen = filings_;
        lock.unlock();
        // hasItem takes the queue lock, so the wake mutex is released first to keep the two from
        // being held together.
        if (isTimeToDie() || hasItem(threadId)) return;
        lock.lock();
        // False means the end was reached with nothing new filed. The end is fixed before the
        // loop, so wake-ups for other threads do not lengthen the slice.
        if (!filed_.wait_until(lock, end, [&] { return filings_ != seen; })) return;
    }
}
