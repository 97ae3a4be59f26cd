#include "msgRouter/SessionSender.h"

#include "base/RyClock.h"
#include "base/RyClockPace.h"
#include "net/CRyNetwork.h"
#include "net/WireFrame.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace {
// The longest real wait between two looks at the platform clock.
constexpr int64_t kWaitSliceMs = 50;
// How long the first sender in line watches the turn before it sleeps (real microseconds).
constexpr int kWatchTurnUs = 50;
// Frames of others that a writer may begin after its own, one after another, and how large
// each may be: small enough that a peer taking in anything takes it at once.
constexpr int kMaxFramesOfOthers = 16;
constexpr size_t kMaxBytesOfOthers = size_t(64) << 10;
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

void SessionSender::setWriteHook(WriteHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeHook_ = std::move(hook);
}

size_t SessionSender::sendersInLine() {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.size();
}

bool SessionSender::passesHook(Waiter& frame, bool forAnother, const WriteHook& hook) {
    switch (hook ? hook(*frame.text, forAnother) : WriteFault::Write) {
    case WriteFault::Write:
        return true;
    case WriteFault::NeverBegan:
        frame.outcome.error = "the frame could not begin (made to fail)";
        return false;
    case WriteFault::CutPartWritten:
        frame.outcome.error = "the frame was given up part-written (made to fail)";
        frame.outcome.streamBroken = true;
        return false;
    }
    return true;
}

void SessionSender::write(CRyNetwork* session, Waiter& frame, const WriteHook& hook) {
    if (!passesHook(frame, false, hook)) return;
    // The first byte within the frame's limit, then no stall longer than the limit.
    bool timedOut = false;
    COzError err = session->SendXMLTextWithin(frame.tag, *frame.text,
                                              std::max<int64_t>(0, frame.deadlineMs - ryclock::nowMs()), &timedOut,
                                              frame.limitMs);
    if (!err.IsError()) {
        frame.outcome.result = 0;
        return;
    }
    frame.outcome.error = err.AsString();
    // Given up part-written: the stream is unusable. Any other failure is the connection's loss,
    // which the receive thread meets on its next poll.
    frame.outcome.streamBroken = timedOut && !session->IsConnected();
}

SessionSender::Outcome SessionSender::send(uint32_t tag, const std::string& text, int64_t limitMs) {
    Waiter me;
    me.tag = tag;
    me.text = &text;
    me.limitMs = limitMs;
    me.deadlineMs = ryclock::nowMs() + limitMs;
    if (text.size() > rywire::maxFrameBody(rywire::FrameKind::Xml)) {
        me.outcome.error = "a text of " + std::to_string(text.size()) + " bytes is over the frame limit";
        return me.outcome;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    line_.push_back(&me);
    bool watched = false;
    for (;;) {
        if (me.done) return me.outcome;   // written by the writer that took it
        if (me.taken) {                   // being written: within its own limits
            me.turn.wait(lock, [&] { return me.done; });
            continue;
        }
        if (!session_) {
            leaveLine(&me);
            me.outcome.noSession = true;
            me.outcome.error = "no session";
            return me.outcome;
        }
        if (!writing_ && line_.front() == &me) break;
        const int64_t left = me.deadlineMs - ryclock::nowMs();
        if (left <= 0) {
            leaveLine(&me);
            me.outcome.error = "the frame could not begin within the time limit";
            return me.outcome;
        }
        // The first in line watches the turn for a moment before it sleeps: a small frame ahead
        // of it is written in less time than a sleep and a wake-up take.
        if (line_.front() == &me && !watched) {
            watched = true;
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kWatchTurnUs);
            while (writing_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
                __builtin_ia32_pause();
            lock.lock();
            continue;
        }
        me.turn.wait_for(lock, std::chrono::milliseconds(std::min(kWaitSliceMs, ryclock::installedRealMs(left) + 1)));
        watched = false;
    }
    // This sender's turn: its own frame, then (within its own limit) the small frames waiting
    // behind it, in one write, each under its own sender's limits; each sender learns its own
    // frame's fate.
    line_.pop_front();
    CRyNetwork* session = session_;
    const uint64_t generation = generation_;
    const WriteHook hook = writeHook_;
    writing_ = true;
    me.outcome.generation = generation;
    lock.unlock();
    write(session, me, hook);
    lock.lock();
    std::vector<Waiter*> others;
    int64_t beginByMs = me.deadlineMs;
    for (int64_t now = ryclock::nowMs(); !me.outcome.streamBroken && session_ == session && !line_.empty() &&
                                         others.size() < size_t(kMaxFramesOfOthers) &&
                                         line_.front()->text->size() <= kMaxBytesOfOthers && now < me.deadlineMs &&
                                         line_.front()->deadlineMs > now;) {
        Waiter* frame = line_.front();
        line_.pop_front();
        frame->taken = true;
        frame->outcome.generation = generation;
        beginByMs = std::min(beginByMs, frame->deadlineMs);   // each begins within its sender's limit
        others.push_back(frame);
    }
    if (!others.empty()) {
        lock.unlock();
        writeOthers(session, others, beginByMs, hook);
        lock.lock();
        for (Waiter* frame : others) {
            frame->done = true;
            frame->turn.notify_one();
        }
    }
    writing_ = false;
    idle_.notify_all();
    wakeFirst();
    return me.outcome;
}

void SessionSender::writeOthers(CRyNetwork* session, std::vector<Waiter*>& frames, int64_t beginByMs,
                                const WriteHook& hook) {
    // What the seam makes of each frame: one that never began fails alone; one cut part-written
    // breaks the stream, and the frames after it are not written.
    std::vector<Waiter*> sent;
    bool cut = false;
    for (Waiter* frame : frames) {
        if (cut) {
            frame->outcome.error = "the frame could not begin: the stream broke before it";
            continue;
        }
        if (passesHook(*frame, true, hook))
            sent.push_back(frame);
        else
            cut = frame->outcome.streamBroken;
    }
    if (sent.empty()) return;
    std::vector<std::pair<uint32_t, const std::string*>> texts;
    int64_t stallMs = sent.front()->limitMs;
    for (Waiter* frame : sent) {
        texts.emplace_back(frame->tag, frame->text);
        stallMs = std::min(stallMs, frame->limitMs);
    }
    bool timedOut = false;
    size_t whole = 0;
    COzError err = session->SendXMLFramesWithin(texts, std::max<int64_t>(0, beginByMs - ryclock::nowMs()), &timedOut,
                                                stallMs, &whole);
    // Each frame's own fate from the bytes that went out: a frame that went out whole before the
    // write failed reaches the peer, and its sender must not be told otherwise (it would send
    // it again). The frame the write broke off in, and those after it, did not go out.
    const bool broken = err.IsError() && timedOut && !session->IsConnected();
    for (size_t i = 0; i < sent.size(); ++i) {
        Waiter* frame = sent[i];
        if (!err.IsError() || i < whole) {
            frame->outcome.result = 0;
            continue;
        }
        frame->outcome.error = i == whole ? err.AsString() : "the frame could not begin: the write broke off before it";
        frame->outcome.streamBroken = broken;
    }
}
