#include "msgRouter/SessionSender.h"

#include "base/RyClock.h"
#include "base/RyClockPace.h"
#include "net/CRyNetwork.h"

#include <algorithm>
#include <chrono>

namespace {
// The longest real wait between two looks at the platform clock.
constexpr int64_t kWaitSliceMs = 50;
} // namespace

void SessionSender::attach(CRyNetwork* session, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = session;
    generation_ = generation;
}

void SessionSender::detach(bool wake) {
    std::unique_lock<std::mutex> lock(mutex_);
    CRyNetwork* leaving = session_;
    session_ = nullptr;
    handed_.clear();
    changed_.notify_all();
    if (!wake || !writing_) return;
    if (leaving) leaving->Shutdown();
    changed_.wait(lock, [&] { return !writing_; });
}

bool SessionSender::hasFrameOf(std::thread::id owner) const {
    return std::any_of(handed_.begin(), handed_.end(), [&](const Frame& f) { return f.owner == owner; });
}

bool SessionSender::write(CRyNetwork* session, uint32_t tag, const std::string& text, int64_t deadlineMs,
                          Outcome* outcome) {
    bool timedOut = false;
    COzError err = session->SendXMLTextWithin(tag, text, std::max<int64_t>(0, deadlineMs - ryclock::nowMs()), &timedOut);
    if (!err.IsError()) {
        outcome->result = 0;
        return true;
    }
    outcome->error = err.AsString();
    // Ran out part-written: the stream is unusable. Any other failure is the connection's loss,
    // which the receive thread meets on its next poll.
    return !(timedOut && !session->IsConnected());
}

SessionSender::Outcome SessionSender::send(uint32_t tag, const std::string& text, int64_t limitMs) {
    Outcome outcome;
    const int64_t deadlineMs = ryclock::nowMs() + limitMs;
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    // The thread's earlier frame goes first; it is not left behind for this one.
    while (session_ && hasFrameOf(me)) {
        const int64_t left = deadlineMs - ryclock::nowMs();
        if (left <= 0) {
            outcome.error = "the thread's earlier frame has not gone out within the time limit";
            return outcome;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(std::min(kWaitSliceMs, ryclock::installedRealMs(left) + 1)));
    }
    if (!session_) {
        outcome.noSession = true;
        outcome.error = "no session";
        return outcome;
    }
    CRyNetwork* session = session_;
    outcome.generation = generation_;
    if (writing_) {
        handed_.push_back(Frame{me, tag, text, deadlineMs});
        outcome.result = 0;
        return outcome;
    }
    writing_ = true;
    lock.unlock();
    bool usable = write(session, tag, text, deadlineMs, &outcome);
    lock.lock();
    // The frames handed over meanwhile, while the session is still this one.
    while (usable && session_ == session && !handed_.empty()) {
        Frame next = std::move(handed_.front());
        handed_.pop_front();
        changed_.notify_all();
        lock.unlock();
        Outcome theirs;   // their sender has returned: a failure shows in their wait
        usable = write(session, next.tag, next.text, next.deadlineMs, &theirs);
        if (!usable) outcome.error = theirs.error;
        lock.lock();
    }
    if (!usable) {
        // Nothing more can go on this stream (this thread's frame may have gone before it broke).
        outcome.streamBroken = true;
        if (session_ == session) handed_.clear();
    }
    writing_ = false;
    changed_.notify_all();
    return outcome;
}
