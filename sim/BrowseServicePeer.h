// A media server's browse service on a PeerServer: "IndexingService_0" (index version 1), the
// index server "IdxServer" or the log manager "LogManager" (version 2). Each session runs the
// next queued script (a list of steps), else the default one: take the request, end the
// browse. Every request received is kept.
#pragma once

#include "sim/PeerServer.h"
#include "xml/databrowse.h"

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// How a paging index answers a page that reaches past item `past` (its first item plus its
// size, less one, beyond it), the first `times` such requests over all sessions: by
// dropping the session, with no items (an index whose page ends overflow), with nothing
// until the client goes (its answer would come after the client's wait), or with its
// first items and then a dropped session; later ones, and every one with Serve, as any
// other page.
struct FarPages {
    enum Answer { Serve, Drop, Empty, Silent, Cut } answer = Serve;
    int64_t past = INT64_MAX;
    size_t times = SIZE_MAX;
};

class BrowseServicePeer {
public:
    using Step = std::function<void(PeerSession&, BrowseServicePeer&)>;
    using Script = std::vector<Step>;

    // Serves `service` and enters it in the host table apart (register = true), so that a
    // mangled name of the peer's machine with any ports reaches it. An on-demand service is
    // launched (the launch is logged with its request text) before a session joins it.
    BrowseServicePeer(PeerServer& server, const std::string& service, bool registerApart = true,
                      bool onDemand = false);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~BrowseServicePeer();

    void pushScript(Script script);
    // Forgets the queued scripts that no session took.
    void clearScripts();
    // The script of a session when none is queued (at first: take the request, end the browse).
    void setDefaultScript(Script script);
    std::vector<std::shared_ptr<KZMessageBase>> requests() const;
    size_t sessions() const;
    // Waits (real time, bounded) until at most `count` sessions run at once.
    bool waitLiveAtMost(size_t count, int timeoutSec = 60);
    // Waits (real time, bounded) until `count` requests have been kept.
    bool waitForRequests(size_t count, int timeoutSec = 60);

    // Steps.
    static Step expectRequest();           // the next message from the client, kept
    static Step send(const KZMessageBase& message);
    static Step sendAll(std::vector<databrowse::BrowseResponse> responses);
    static Step end();                      // a response of type 5
    static Step sleepSeconds(int seconds);  // on the platform clock
    // Asks the client to upload `folder`/`name` into `destination`, then takes the file below
    // `root` (when the client sends one; a refusal sends nothing).
    static Step requestUpload(const std::string& folder, const std::string& name, const std::string& destination);
    // A response of type 8, then the file `localFolder`/`name` put into `remoteFolder`.
    // Takes the file the client uploads, below `root`.
    static Step receiveUpload(const std::string& root);
    static Step pushDownload(const std::string& localFolder, const std::string& name,
                             const std::string& remoteFolder);
    // For every request until the client goes: the XML texts (of browse responses), then the end.
    static Step streamEachRequest(std::shared_ptr<const std::vector<std::string>> texts);
    using FarPages = sim::FarPages;
    // For every request until the client goes: keeps it, sends the items of the page its first
    // query (version 1: of field 136) asks for (data parameters 8.2.2 first item, 8.2.3 page size) in result responses of
    // at most `perResponse` items, then ends the browse.
    static Step servePages(std::shared_ptr<const std::vector<databrowse::BrowseData>> items, size_t perResponse,
                           FarPages far = FarPages());
    // As servePages for an index that does not page: every request, whatever page it asks for,
    // gets the first page of `items`, the first `times` requests over all sessions; later
    // requests get no items.
    static Step repeatFirstPage(std::shared_ptr<const std::vector<databrowse::BrowseData>> items, size_t perResponse,
                                size_t times, FarPages far = FarPages());
    // As servePages for an index that wraps around: a page starts at its first item modulo the
    // number of items, so its pages come round again and again (A, B, A, B for two pages), the
    // first `times` requests over all sessions; later requests get no items.
    static Step cyclePages(std::shared_ptr<const std::vector<databrowse::BrowseData>> items, size_t perResponse,
                           size_t times, FarPages far = FarPages());
    // As servePages, but a page whose first item lies past the last item is answered with an
    // error response (code `errorCode`) instead of no items.
    static Step servePagesRefusingPastEnd(std::shared_ptr<const std::vector<databrowse::BrowseData>> items,
                                          size_t perResponse, int64_t errorCode);
    // For every request until the client goes: keeps it and ends the browse.
    static Step endEachRequest();
    static Step close();                    // drops the connection
    static Step halfClose();                // ends the sending side; the client's requests are still read
    // The rest of a browse that comes late: waits for the client's next request (kept) or its
    // going, then sends `rest` and an end, unless the client dropped the session meanwhile.
    static Step lateRest(std::vector<databrowse::BrowseResponse> rest);
    // Says nothing; keeps what the client sends, answers its disconnect, ends when it goes.
    static Step silence();

    // N items under the keys in turn, spread over M result responses (type 0).
    static std::vector<databrowse::BrowseResponse> resultStream(size_t items, size_t responses,
                                                                const std::vector<std::string>& keys);
    static databrowse::BrowseResponse response(int64_t type, int64_t errorCode = 0);

    void keep(std::unique_ptr<KZMessageBase> request);

private:
    void serve(PeerSession& session);
    // How an index answers the page a request asks for.
    struct Paging {
        enum Kind { Pages, RepeatFirst, Wrap, RefusePastEnd } kind = Pages;
        std::shared_ptr<std::atomic<size_t>> requestsLeft; // RepeatFirst and Wrap: answered with items
        int64_t errorCode = 0;                             // RefusePastEnd
        FarPages far;
        std::shared_ptr<std::atomic<size_t>> farLeft;      // far pages still answered as `far` says
        // RepeatFirst or Wrap, answered with items for the first `times` requests over all sessions.
        static Paging forRequests(Kind kind, size_t times) {
            Paging paging;
            paging.kind = kind;
            paging.requestsLeft = std::make_shared<std::atomic<size_t>>(times);
            return paging;
        }
        Paging answeringFar(FarPages how) const {
            Paging paging = *this;
            paging.far = how;
            if (how.answer != FarPages::Serve) paging.farLeft = std::make_shared<std::atomic<size_t>>(how.times);
            return paging;
        }
    };
    static Step servePagesFrom(std::shared_ptr<const std::vector<databrowse::BrowseData>> items, size_t perResponse,
                               Paging paging);

    PeerServer& server_;
    mutable std::mutex mutex_;
    std::condition_variable kept_;
    std::deque<Script> scripts_;
    Script defaultScript_;
    std::vector<std::shared_ptr<KZMessageBase>> requests_;
    size_t sessions_ = 0;
    size_t live_ = 0;
};

} // namespace sim
