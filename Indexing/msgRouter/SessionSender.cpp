#include "msgRouter/SessionSender.h"

#include "base/RyClock.h"
#include "base/RyClockPace.h"
#include "net/CRyNetwork.h"
#include "net/WireFrame.h"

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
    for (Waiter* waiter : line_) waiter->turn.notify_one();
    if (!wake || !writing_) return;
    if (leaving) leaving->Shutdown();
    idle_.wait(lock, [&] { return !writing_; });
}

void SessionSender::wakeFirst() {
    if (!line_.empty()) line_.front()->turn.notify_one();
}

void SessionSender::leaveLine(Waiter* waiter) {
    const bool wasFirst = line_.front() == waiter;
    line_.erase(std::find(line_.begin(), line_.end(), waiter));
    if (wasFirst && !writing_) wakeFirst();
}

SessionSender::Outcome SessionSender::send(uint32_t tag, const std::string& text, int64_t limitMs) {
    Outcome outcome;
    const int64_t deadlineMs = ryclock::nowMs() + limitMs;
    if (text.size() > rywire::maxFrameBody(rywire::FrameKind::Xml)) {
        outcome.error = "a text of " + std::to_string(text.size()) + " bytes is over the frame limit";
        return outcome;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    Waiter me;
    line_.push_back(&me);
    while (session_ && (writing_ || line_.front() != &me)) {
        const int64_t left = deadlineMs - ryclock::nowMs();
        if (left <= 0) {
            leaveLine(&me);
            outcome.error = "the frame could not begin within the time limit";
            return outcome;
        }
        me.turn.wait_for(lock, std::chrono::milliseconds(std::min(kWaitSliceMs, ryclock::installedRealMs(left) + 1)));
    }
    if (!session_) {
        leaveLine(&me);
        outcome.noSession = true;
        outcome.error = "no session";
        return outcome;
    }
    line_.pop_front();   // this sender's turn
    CRyNetwork* session = session_;
    outcome.generation = generation_;
    writing_ = true;
    lock.unlock();
    // The first byte by the deadline, then no stall longer than the limit.
    bool timedOut = false;
    COzError err = session->SendXMLTextWithin(tag, text, std::max<int64_t>(0, deadlineMs - ryclock::nowMs()),
                                              &timedOut, limitMs);
    if (!err.IsError()) {
        outcome.result = 0;
    } else {
        outcome.error = err.AsString();
        // Given up part-written: the stream is unusable. Any other failure is the connection's
        // loss, which the receive thread meets on its next poll.
        outcome.streamBroken = timedOut && !session->IsConnected();
    }
    lock.lock();
    writing_ = false;
    idle_.notify_all();
    wakeFirst();
    return outcome;
}
