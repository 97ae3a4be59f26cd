// The simulated "RyMountdServer" of a media server: the peer of the XML message router.
// Every request is handed to the handler of its class, and the handler's reply goes back with
// the request's thread id copied into its base header. Replies can be held back by random
// delays, which also reorders them. A test can push any message on the router's session
// (control messages included), serve private service ids that push a file after their
// Common::Init, and drop the connection; a new session is accepted at any time.
#pragma once

#include "sim/PeerServer.h"
#include "xml/KZMessageBase.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace sim {

class FakeMountd {
public:
    // The reply to a request, or null for none.
    using Handler = std::function<std::unique_ptr<KZMessageBase>(const KZMessageBase& request)>;

    explicit FakeMountd(const std::string& hostName = "mountdsn");
    ~FakeMountd();
    FakeMountd(const FakeMountd&) = delete;
    FakeMountd& operator=(const FakeMountd&) = delete;

    PeerServer& server() { return server_; }
    // The mangled network name a router is made with.
    std::string machine() const { return server_.mangledName(); }

    void onRequest(uint32_t tag, Handler handler);
    // Every reply waits a random time in [minMs, maxMs] (clock milliseconds) before it goes.
    void setReplyDelays(int minMs, int maxMs, unsigned seed = 1);
    // The next reply waits `ms` clock milliseconds (besides the random delays).
    void delayNextReply(int ms);
    // Replies leave in the order of their requests, each after every earlier one of its
    // session: a peer that serves one request at a time, so a late reply holds back the next.
    void setRepliesInOrder(bool on);
    // The next reply goes twice, the copy `afterMs` clock milliseconds after it.
    void duplicateNextReply(int afterMs);
    // After the next request it reads, the peer reads nothing more for `ms` clock milliseconds
    // or until resumeReading: a peer that stops taking in what the router sends (its replies
    // still go out).
    void stopReadingAfterNext(int ms);
    void resumeReading();
    // From now on the peer reads for `readMs` clock milliseconds, then reads nothing for
    // `pauseMs`, and so on (0 ends it): a peer that takes in what it is sent in bursts.
    void setReadingPauses(int readMs, int pauseMs);

    // Sends a message on the current router session; false when there is none.
    bool push(const KZMessageBase& message);
    // Shuts the current router session down; the router sees its connection lost.
    void dropConnection();
    // Sends on the current router session the header of an XML frame of `announcedBytes` and
    // nothing after it: the router's reading of that session stalls. False when there is none.
    bool pushStalledFrame(uint32_t announcedBytes);
    // Router sessions accepted so far, and whether one is live now.
    size_t sessionsAccepted() const;
    bool hasSession() const;
    // Waits (real time, bounded) until `count` router sessions have been accepted.
    bool waitSessionsAccepted(size_t count, int timeoutMs = 10000);

    // Whether requests are kept for requests() (on by default; benchmarks turn it off).
    void setKeepRequests(bool on);
    // Copies of the requests received so far of one class (0: all), in arrival order.
    std::vector<KZMessageBase> requests(uint32_t tag = 0) const;
    size_t requestCount(uint32_t tag = 0) const;

    // A private service id: after the router attaches and sends its Common::Init, the file at
    // localPath is put under `name`, aimed at `remoteFolder`.
    struct PushedFile {
        std::string localPath;
        std::string name;
        std::string remoteFolder;
        // Sends nothing after the Init: the router waits for a file that never comes.
        bool stall = false;
    };
    void addPrivateService(const std::string& serviceId, const PushedFile& file);
    // Outcomes of the pushed files so far: "accepted" or "refused: ...".
    std::vector<std::string> fileOutcomes() const;
    // Private sessions the router opened so far, and those it has closed again.
    size_t privateAttaches() const;
    size_t privateCloses() const;
    bool waitFileOutcomes(size_t count, int timeoutMs = 10000);
    bool waitPrivateCloses(size_t count, int timeoutMs = 10000);

private:
    class ReplySender;
    void serve(PeerSession& session);
    std::unique_ptr<KZMessageBase> answer(const KZMessageBase& request);
    int nextDelayMs();
    // The pause that stopReadingAfterNext asked for, if any (ended early when the peer closes).
    void pauseReading();
    template <class Pred>
    bool waitFor(int timeoutMs, Pred pred);

    PeerServer server_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint32_t, Handler> handlers_;
    std::vector<KZMessageBase> received_;
    size_t receivedCount_ = 0;
    bool keepRequests_ = true;
    PeerSession* current_ = nullptr;
    size_t sessions_ = 0;
    int minDelayMs_ = 0;
    int nextExtraDelayMs_ = 0;
    int duplicateAfterMs_ = -1;
    int stopReadingMs_ = 0;
    size_t stopReadingAfter_ = 0;   // the pause begins once this many requests have been read
    bool resume_ = false;
    int burstReadMs_ = 0;
    int burstPauseMs_ = 0;
    std::chrono::steady_clock::time_point nextBurstPause_{};
    bool closing_ = false;
    bool inOrder_ = false;
    int maxDelayMs_ = 0;
    std::mt19937 random_;
    std::vector<std::string> fileOutcomes_;
    size_t privateAttaches_ = 0;
    size_t privateCloses_ = 0;
};

} // namespace sim
