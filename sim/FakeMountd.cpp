/*
 * Runs the receive loop of a simulated service. For each session serve() reads a request, answer()
 * records it and runs the handler for its tag, and the reply leaves at once or through a
 * ReplySender, whose own thread waits until it is due. Settings, counters and the pointer to the
 * newest session are shared under mutex_, and changed_ wakes those who wait on them. Services
 * added with addPrivateService() follow a separate script that offers one file and notes the
 * outcome.
 */
#include "sim/FakeMountd.h"

#include "base/RyClock.h"
#include "xml/Common.h"
#include "xml/Indexing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace sim {

namespace {

const char* const kService = "RyMountdServer";

// The thread id of a request's base header, copied into the reply's (subsystems 48 and 20).
void copyThreadId(const KZMessageBase& request, KZMessageBase& reply) {
    // Request and reply may belong to different subsystems, so the id is read by the request's
    // base tag and written by the reply's. With any other subsystem on either side the reply stays
    // as the handler made it.
    long long threadId = 0;
    if (request.getSubsystem() == Indexing::RYSNBaseMsg::Subsystem)
        threadId = request.getint64(1, 1, Indexing::RYSNBaseMsg::Tag, 0);
    else if (request.getSubsystem() == Common::BaseMsg::Subsystem)
        threadId = request.getint64(1, 1, Common::BaseMsg::Tag, 0);
    else
        return;
    if (reply.getSubsystem() == Indexing::RYSNBaseMsg::Subsystem)
        reply.setint64(1, 1, Indexing::RYSNBaseMsg::Tag, 0, threadId);
    else if (reply.getSubsystem() == Common::BaseMsg::Subsystem)
        reply.setint64(1, 1, Common::BaseMsg::Tag, 0, threadId);
}

} // namespace

// Sends the replies of one session when they are due, so that delayed replies overtake one
// another. Pending replies are dropped when the session ends.
class FakeMountd::ReplySender {
public:
    explicit ReplySender(PeerSession& session) : session_(session), thread_([this] { run(); }) {}
    // stop_ is set under the lock so that run() cannot miss it between its check and its wait. The
    // join lets a send under way finish before the members go.
    ~ReplySender() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // `inOrder`: not before any reply scheduled earlier (equal times keep their order).
    void schedule(std::unique_ptr<KZMessageBase> reply, int delayMs, bool inOrder) {
        auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ryclock::realMs(delayMs));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // If an earlier reply is due in 80 ms and this one in 30, it is moved back to 80; the
            // multimap puts equal times in order of insertion, so it goes out second.
            if (inOrder && due < lastDue_) due = lastDue_;
            // Raised by replies without `inOrder` too, so a later ordered reply also waits behind
            // those.
            lastDue_ = std::max(lastDue_, due);
            pending_.emplace(due, std::move(reply));
        }
        changed_.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (pending_.empty()) {
                changed_.wait(lock);
                continue;
            }
            auto first = pending_.begin();
            // Wakes early to stop or when a reply due sooner has become the first; the loop then
            // chooses again. Only this thread erases, so `first` stays valid while the wait
            // releases the lock.
            if (changed_.wait_until(lock, first->first, [&] { return stop_ || pending_.begin() != first; })) continue;
            std::unique_ptr<KZMessageBase> reply = std::move(first->second);
            pending_.erase(first);
            // Sending without the lock keeps a slow client from blocking schedule().
            lock.unlock();
            try {
                session_.sendMessage(*reply);
            } catch (const std::exception&) {
                // the client is gone; the session's receive loop ends on its own
            }
            lock.lock();
        }
    }

    PeerSession& session_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<KZMessageBase>> pending_;
    std::chrono::steady_clock::time_point lastDue_{};
    bool stop_ = false;
    // Declared last so that the lock, the queue and the flag exist before run() starts to use
    // them.
    std::thread thread_;
};

FakeMountd::FakeMountd(const std::string& hostName) : server_(hostName) {
    server_.onService(kService, [this](PeerSession& session) { serve(session); });
}

FakeMountd::~FakeMountd() {
    {
        // Set before the server is stopped, so that a session asleep in pauseReading() wakes now
        // and need not sit out its pause.
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    server_.stop();
}

void FakeMountd::onRequest(uint32_t tag, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[tag] = std::move(handler);
}

// A maxMs of 0 or less turns the random delays off; otherwise minMs must not exceed maxMs, as the
// distribution requires. The same seed brings back the same series of delays.
void FakeMountd::setReplyDelays(int minMs, int maxMs, unsigned seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    minDelayMs_ = minMs;
    maxDelayMs_ = maxMs;
    random_.seed(seed);
}

void FakeMountd::delayNextReply(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    nextExtraDelayMs_ = ms;
}

void FakeMountd::duplicateNextReply(int afterMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    duplicateAfterMs_ = afterMs;
}

void FakeMountd::stopReadingAfterNext(int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopReadingMs_ = ms;
    // With 5 requests received so far this becomes 6: the sixth is still read and answered, and
    // the pause comes before the seventh is read.
    stopReadingAfter_ = receivedCount_ + 1;
    resume_ = false;
}

void FakeMountd::resumeReading() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cancels a pause that has not begun; resume_ ends one that is running.
        stopReadingMs_ = 0;
        resume_ = true;
    }
    changed_.notify_all();
}

// A pauseMs of 0 turns the pauses off and, through the wake-up below, ends one that is running.
void FakeMountd::setReadingPauses(int readMs, int pauseMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        burstReadMs_ = readMs;
        burstPauseMs_ = pauseMs;
        nextBurstPause_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ryclock::realMs(readMs));
    }
    changed_.notify_all();
}

void FakeMountd::setRepliesInOrder(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    inOrder_ = on;
}

// Called once for each reply, so a request without a reply does not use up the extra delay. An
// extra 200 with a range of 10 to 20 gives 210 to 220.
int FakeMountd::nextDelayMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    int extra = nextExtraDelayMs_;
    nextExtraDelayMs_ = 0;
    if (maxDelayMs_ <= 0) return extra;
    return extra + std::uniform_int_distribution<int>(minDelayMs_, maxDelayMs_)(random_);
}

std::unique_ptr<KZMessageBase> FakeMountd::answer(const KZMessageBase& request) {
    // The handler is copied and then run without the lock, so it may call push() or the setters;
    // they take the same mutex, which cannot be locked twice by one thread.
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++receivedCount_;
        // With keeping off, the count above still rises, but requests() finds nothing new.
        if (keepRequests_) received_.push_back(request);
        auto it = handlers_.find(request.getTagID());
        if (it != handlers_.end()) handler = it->second;
    }
    changed_.notify_all();
    if (!handler) return nullptr;
    std::unique_ptr<KZMessageBase> reply = handler(request);
    if (reply) copyThreadId(request, *reply);
    return reply;
}

void FakeMountd::serve(PeerSession& session) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With several sessions open, pushes and drops go to the newest one.
        current_ = &session;
        ++sessions_;
    }
    changed_.notify_all();
    // Clears current_ under the mutex on every way out of serve(), so push() cannot reach a
    // session that has ended. Declared before the sender and so destroyed after it, when the
    // sending thread has been joined.
    struct Leave {
        FakeMountd& fake;
        PeerSession& session;
        ~Leave() {
            std::lock_guard<std::mutex> lock(fake.mutex_);
            // A newer session may have taken its place already.
            if (fake.current_ == &session) fake.current_ = nullptr;
        }
    } leave{*this, session};
    ReplySender sender(session);
    for (;;) {
        pauseReading();
        // Read directly: the peer log would keep every request's text.
        KZMessageBase* received = nullptr;
        // Any receive error ends the session; the sender's destructor then drops what is still
        // pending.
        if (session.network().ReceiveXMLMessage(nullptr, &received, nullptr, 0, -1).IsError()) break;
        std::unique_ptr<KZMessageBase> request(received);
        std::unique_ptr<KZMessageBase> reply = answer(*request);
        if (!reply) continue;
        int delay = nextDelayMs();
        bool inOrder;
        int duplicateAfterMs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            inOrder = inOrder_;
            duplicateAfterMs = duplicateAfterMs_;
            // -1 stands for no duplicate, while 0 asks for a copy with no extra delay. It is used
            // up by the first reply, not by requests that get none.
            duplicateAfterMs_ = -1;
        }
        std::unique_ptr<KZMessageBase> copy;
        // Must be made before the reply is moved into the sender.
        if (duplicateAfterMs >= 0) copy = std::make_unique<KZMessageBase>(*reply);
        // In order, even a reply without delay goes through the sender, since a direct send could
        // overtake those still waiting there.
        if (delay > 0 || inOrder) {
            sender.schedule(std::move(reply), delay, inOrder);
        } else {
            std::lock_guard<std::mutex> lock(mutex_);   // in step with pushes
            session.sendMessage(*reply);
        }
        if (copy) sender.schedule(std::move(copy), delay + duplicateAfterMs, inOrder);
    }
}

void FakeMountd::pauseReading() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Checked between requests only. With readMs 300 and pauseMs 100, the first check 300 ms or
    // more after the setting waits up to 100 ms, and the next pause falls due 300 ms after that
    // wait ends.
    if (burstPauseMs_ > 0 && std::chrono::steady_clock::now() >= nextBurstPause_) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ryclock::realMs(burstPauseMs_));
        changed_.wait_until(lock, until, [&] { return closing_ || burstPauseMs_ == 0; });
        nextBurstPause_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ryclock::realMs(burstReadMs_));
    }
    if (stopReadingMs_ <= 0 || receivedCount_ < stopReadingAfter_) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ryclock::realMs(stopReadingMs_));
    // Cleared before the wait, so the pause happens once. stopReadingAfterNext() has reset
    // resume_, so an older resumeReading() cannot cut it short.
    stopReadingMs_ = 0;
    changed_.wait_until(lock, until, [&] { return closing_ || resume_; });
}

// Holding the mutex during the send keeps the session alive, because serve() needs it to clear
// current_ before it can return. False means that there was no session or that the send threw.
bool FakeMountd::push(const KZMessageBase& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!current_) return false;
    try {
        current_->sendMessage(message);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool FakeMountd::pushStalledFrame(uint32_t announcedBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!current_) return false;
    return !current_->network().SendStalledFrameHeader(Indexing::IcdFolderContentResp::Tag, announcedBytes, 10).IsError();
}

// current_ is cleared only when that session's serve() returns, so hasSession() may still be true
// just after this call.
void FakeMountd::dropConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_) current_->network().Shutdown();
}

size_t FakeMountd::sessionsAccepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
}

bool FakeMountd::hasSession() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_ != nullptr;
}

// The predicate runs with mutex_ held, so it must read the members directly; an accessor such as
// sessionsAccepted() would lock again. The timeout is taken as given, without the
// ryclock::realMs() that the delays and pauses go through. A condition that already holds returns
// at once.
template <class Pred>
bool FakeMountd::waitFor(int timeoutMs, Pred pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

bool FakeMountd::waitSessionsAccepted(size_t count, int timeoutMs) {
    return waitFor(timeoutMs, [&] { return sessions_ >= count; });
}

// Tag 0 selects all kept requests. The result is a copy, so it does not change as more requests
// come in.
std::vector<KZMessageBase> FakeMountd::requests(uint32_t tag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<KZMessageBase> out;
    for (const KZMessageBase& m : received_)
        if (tag == 0 || m.getTagID() == tag) out.push_back(m);
    return out;
}

size_t FakeMountd::requestCount(uint32_t tag) const {
    // The total comes from the counter and includes requests that were not kept; a count for one
    // tag covers kept ones only. The lock stays inside this branch because requests() takes it
    // itself.
    if (tag == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        return receivedCount_;
    }
    return requests(tag).size();
}

void FakeMountd::setKeepRequests(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    keepRequests_ = on;
}

void FakeMountd::addPrivateService(const std::string& serviceId, const PushedFile& file) {
    // The file description is captured by value, so the caller's object may go before a session
    // arrives.
    server_.onService(serviceId, [this, file](PeerSession& session) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++privateAttaches_;
        }
        std::unique_ptr<KZMessageBase> first = session.receiveMessageUnlessGone(-1);
        // The file is offered only after a Common::Init. Another first message, or `stall`, leaves
        // no outcome, and the session just stays open until the other side ends it.
        if (first && first->getTagID() == Common::Init::Tag && !file.stall) {
            rysFilexferRequest request;
            std::snprintf(request.fileName, sizeof request.fileName, "%s", file.name.c_str());
            std::snprintf(request.remoteFolder, sizeof request.remoteFolder, "%s", file.remoteFolder.c_str());
            COzError err = session.network().PutFileFrom(file.localPath, request, 0, 60);
            // Locked only after the transfer, so a slow put does not hold up the rest of the fake.
            std::lock_guard<std::mutex> lock(mutex_);
            fileOutcomes_.push_back(err.IsError() ? "refused: " + session.network().GetLastErrorText() : "accepted");
        }
        changed_.notify_all();
        while (first) first = session.receiveMessageUnlessGone(-1);   // until the router closes it
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Also reached when no first message came, so such a session counts as attached and as
            // closed.
            ++privateCloses_;
        }
        changed_.notify_all();
    });
}

std::vector<std::string> FakeMountd::fileOutcomes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileOutcomes_;
}

size_t FakeMountd::privateAttaches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return privateAttaches_;
}

size_t FakeMountd::privateCloses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return privateCloses_;
}

// Counts refused transfers as well as accepted ones; fileOutcomes() tells them apart.
bool FakeMountd::waitFileOutcomes(size_t count, int timeoutMs) {
    return waitFor(timeoutMs, [&] { return fileOutcomes_.size() >= count; });
}

bool FakeMountd::waitPrivateCloses(size_t count, int timeoutMs) {
    return waitFor(timeoutMs, [&] { return privateCloses_ >= count; });
}

} // namespace sim
