// Sends on a router's session for any number of threads, one frame at a time: a sender waits
// for its turn to write (turns go in the order the senders came) and learns its own frame's
// fate. The sender whose turn it is writes its own frame, and then, while its own limit lasts
// and for a few frames at most, the small frames (64 KiB at most) of the senders waiting behind
// it, in one write that begins within each of their limits, while those senders wait for their
// fate; a large frame is written by its own sender. A frame over the frame limit is refused at
// once. When such a write fails, the frames that went out whole before it broke off succeed.
//
// Every send has a time limit on the platform clock, counted from its call: its frame must
// begin within it (the wait for its turn included), and after that the limit is on progress:
// the frame is given up only when no byte of it went out for the limit, so a peer that reads
// slowly but steadily takes a large frame whole. A frame that never began fails alone (-1) and
// the session stays; one given up part-written leaves the stream unusable, and the caller is
// told so that it drops the session (every wait on it then fails at once).
//
// Locks: the sender's own lock, a leaf that is never held while a frame is written. attach and
// detach are called under the channel's session lock, so that the session a frame is written to
// stays until its writer has left it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CRyNetwork;

class SessionSender {
public:
    struct Outcome {
        int result = -1;            // 0: the frame was written whole; -1 not (see the flags)
        uint64_t generation = 0;    // the session generation the frame went to
        bool streamBroken = false;  // given up part-written: drop the session
        bool noSession = false;
        std::string error;          // why it was not sent, for the log
    };

    // The session frames go to now, and its generation (a null session: sends fail).
    void attach(CRyNetwork* session, uint64_t generation);
    // No frame goes to the session any more; senders waiting for their turn fail. With `wake`,
    // a write under way is ended (the session is shut down) and its thread waited for, so that
    // the session can be given back.
    void detach(bool wake);

    Outcome send(uint32_t tag, const std::string& text, int64_t limitMs);

    // Seam for tests: called on the writing thread before each frame is written, with no lock
    // held, given the frame's text and whether it is written for another sender. It may hold the
    // writer; what it returns takes the place of the write (Write: the frame is written).
    enum class WriteFault { Write, NeverBegan, CutPartWritten };
    using WriteHook = std::function<WriteFault(const std::string& text, bool forAnother)>;
    void setWriteHook(WriteHook hook);
    // How many senders wait in line for their turn (not those whose frame is being written).
    size_t sendersInLine();

private:
    // A sender in line: its frame, and once written by the writer that took it, its fate. Only
    // the first in line is woken when the turn is free.
    struct Waiter {
        std::condition_variable turn;
        uint32_t tag = 0;
        const std::string* text = nullptr;
        int64_t limitMs = 0;
        int64_t deadlineMs = 0;
        bool taken = false;   // a writer is writing it
        bool done = false;    // written or failed: outcome holds its fate
        Outcome outcome;
    };
    void leaveLine(Waiter* waiter);
    void wakeFirst();
    // What the test seam makes of a frame: true when it is to be written; else its outcome says
    // why not.
    static bool passesHook(Waiter& frame, bool forAnother, const WriteHook& hook);
    // The sender's own frame, begun within its limit.
    void write(CRyNetwork* session, Waiter& frame, const WriteHook& hook);
    // The small frames of others, taken from the line, in one write that begins by `beginByMs`.
    void writeOthers(CRyNetwork* session, std::vector<Waiter*>& frames, int64_t beginByMs, const WriteHook& hook);

    std::mutex mutex_;
    std::condition_variable idle_;   // a write ended (detach waits for it)
    CRyNetwork* session_ = nullptr;
    uint64_t generation_ = 0;
    std::atomic<bool> writing_{false};   // written under mutex_; watched without it
    // The senders waiting for their turn, first come first.
    std::deque<Waiter*> line_;
    WriteHook writeHook_;
};
