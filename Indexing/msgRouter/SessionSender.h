// Sends on a router's session for any number of threads, so that no thread waits behind
// another's send: one thread writes at a time, and a thread that finds another writing hands
// its frame over (a copy of its text) and returns at once; the writing thread sends the frames
// handed to it, in order, before it leaves. A thread has at most one frame handed over at a
// time: its next send waits (within its time limit) until the earlier one has gone.
//
// Every frame has a time limit on the platform clock, counted from its send. A frame that runs
// out before its first byte went out fails alone and the session stays; one that runs out (or
// fails) part-written leaves the stream unusable: the frames still handed over go with it, and
// the caller is told so that it drops the session (every wait on it then fails at once).
//
// Locks: the sender's own lock, a leaf that is never held while a frame is written. attach and
// detach are called under the channel's session lock, so that the session a frame is written to
// stays until the writing thread has left it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class CRyNetwork;

class SessionSender {
public:
    struct Outcome {
        int result = -1;          // 0: written, or handed to the thread writing; -1 not sent
        uint64_t generation = 0;  // the session generation the frame went to
        bool streamBroken = false;  // a frame ran out of its limit part-written: drop the session
        bool noSession = false;
        std::string error;        // why it was not sent, for the log
    };

    // The session frames go to now, and its generation (a null session: sends fail).
    void attach(CRyNetwork* session, uint64_t generation);
    // No frame goes to the session any more; frames handed over are dropped. With `wake`, a
    // write under way is ended (the session is shut down) and its thread waited for, so that
    // the session can be given back.
    void detach(bool wake);

    Outcome send(uint32_t tag, const std::string& text, int64_t limitMs);

private:
    struct Frame {
        std::thread::id owner;
        uint32_t tag;
        std::string text;
        int64_t deadlineMs;
    };
    bool hasFrameOf(std::thread::id owner) const;
    // Writes one frame by its deadline; false when it ran out part-written (outcome says why).
    bool write(CRyNetwork* session, uint32_t tag, const std::string& text, int64_t deadlineMs, Outcome* outcome);

    std::mutex mutex_;
    std::condition_variable changed_;
    CRyNetwork* session_ = nullptr;
    uint64_t generation_ = 0;
    bool writing_ = false;
    std::deque<Frame> handed_;
};
