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
    changed_.notify_all();
    if (!wake || !writing_) return;
    if (leaving) leaving->Shutdown();
    changed_.wait(lock, [&] { return !writing_; });
}

void SessionSender::leaveLine(uint64_t ticket) {
    line_.erase(std::find(line_.begin(), line_.end(), ticket));
    changed_.notify_all();
}

SessionSender::Outcome SessionSender::send(uint32_t tag, const std::string& text, int64_t limitMs) {
    Outcome outcome;
    const int64_t deadlineMs = ryclock::nowMs() + limitMs;
    if (text.size() > rywire::maxFrameBody(rywire::FrameKind::Xml)) {
        outcome.error = "a text of " + std::to_string(text.size()) + " bytes is over the frame limit";
        return outcome;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    line_.push_back(ticket);
    while (session_ && (writing_ || line_.front() != ticket)) {
        const int64_t left = deadlineMs - ryclock::nowMs();
        if (left <= 0) {
            leaveLine(ticket);
            outcome.error = "the frame could not begin within the time limit";
            return outcome;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(std::min(kWaitSliceMs, ryclock::installedRealMs(left) + 1)));
    }
    leaveLine(ticket);
    if (!session_) {
        outcome.noSession = true;
        outcome.error = "no session";
        return outcome;
    }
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
    changed_.notify_all();
    return outcome;
}
