/*
 * Plays the library's side of a session from scripts. The factory functions build replies as plain
 * values; script() queues them per request class and setDefault() sets what is used when the queue
 * is empty. For each request, serve() parses and records it, fetches its replies through
 * repliesFor() and has run() carry them out in order until one reports the connection gone.
 * Session threads and the controlling code share the scripts and the request list under mutex_,
 * and a request's index in that list is how file results are added to it later.
 */
#include "sim/RemoteIndexLibraryPeer.h"

#include "base/RyClock.h"
#include "net/WireMessageIds.h"
#include "xml/Common.h"
#include "xml/Indexing.h"

#include <fstream>

namespace sim {

RemoteIndexReply RemoteIndexReply::ack(int64_t code, const std::string& text) {
    Common::Ack ack;
    ack.setint64(1, code);
    ack.setstring(2, text);
    return send(ack);
}

RemoteIndexReply RemoteIndexReply::ackWithoutCode(const std::string& text) {
    Common::Ack ack;
    ack.setstring(2, text);
    return send(ack);
}

// Builds the frame text once and captures it by value, because the handler runs later on a session
// thread.
RemoteIndexReply RemoteIndexReply::acks(long count, int64_t pauseSec) {
    Common::Ack ok;
    ok.setint64(1, 0);
    std::string text;
    ok.serialize(text);
    return answer([=](PeerSession& peer, const RemoteIndexRequest&) {
        return peer.answerUnlessDropped([&] {
            for (long i = 0; i < count; ++i) {
                // The pause comes before the check, so a client that spoke during it gets no
                // further frame. With count 3 and a pause of 2, frames are due at 2, 4 and 6
                // seconds; if the client sends at 3, only the first goes out.
                if (pauseSec > 0) ryclock::sleepMs(pauseSec * 1000);
                // Only polls, with no waiting and no reading, so the client's bytes are left for
                // serve() to receive.
                if (peer.network().WaitReadable(0)) return;   // the client speaks (or has gone)
                peer.sendXml(Common::Tag_Ack, text);
            }
        });
    });
}

RemoteIndexReply RemoteIndexReply::send(const KZMessageBase& message) {
    RemoteIndexReply r;
    // Cloned, so the caller's message may go away; copies of the reply then share the one clone.
    r.message = std::shared_ptr<const KZMessageBase>(message.clone());
    return r;
}

RemoteIndexReply RemoteIndexReply::drop() {
    RemoteIndexReply r;
    r.kind = Drop;
    return r;
}

RemoteIndexReply RemoteIndexReply::takeFile(const std::string& folder) {
    RemoteIndexReply r;
    r.kind = TakeFile;
    r.folder = folder;
    return r;
}

RemoteIndexReply RemoteIndexReply::putFile(const std::string& folder, const std::string& name,
                                           const std::string& remoteFolder) {
    RemoteIndexReply r;
    r.kind = PutFile;
    r.folder = folder;
    r.name = name;
    r.remoteFolder = remoteFolder;
    return r;
}

RemoteIndexReply RemoteIndexReply::putAnswer(const std::string& scratchFolder, const std::string& content) {
    RemoteIndexReply r;
    r.kind = PutAnswer;
    r.folder = scratchFolder;
    r.content = content;
    return r;
}

RemoteIndexReply RemoteIndexReply::answer(Handler handler) {
    RemoteIndexReply r;
    r.kind = Answer;
    r.handler = std::move(handler);
    return r;
}

RemoteIndexLibraryPeer::RemoteIndexLibraryPeer(PeerServer& server) : server_(server) {
    // Filled without the lock, which works because the handler that reads defaults_ is registered
    // only afterwards.
    for (uint32_t tag : {Indexing::Tag_TurboSynthFullInitReq, Indexing::Tag_CheckIndexImageModeReq,
                         Indexing::Tag_FetchIndexInfoInitReq, Indexing::Tag_RemoteIndexBaseEndReq})
        defaults_[tag] = {RemoteIndexReply::ack(0, "0")};
    // Its road of the library: sessions that open with an XML request (update-index streams
    // open with a binary init).
    server.onLibraryRoad("sLNIDXSN", [](uint32_t, bool isXml) { return isXml; },
                         [this](PeerSession& peer) { serve(peer); });
}

RemoteIndexLibraryPeer::~RemoteIndexLibraryPeer() { server_.stop(); }

void RemoteIndexLibraryPeer::script(uint32_t tag, RemoteIndexScript replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One call serves one request, however many replies it holds. After two calls for a tag, the
    // first request gets the first script, the second the next and the third the default. An empty
    // script also uses up its turn and leaves that request unanswered.
    scripts_[tag].push_back(std::move(replies));
}

void RemoteIndexLibraryPeer::setDefault(uint32_t tag, RemoteIndexScript replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_[tag] = std::move(replies);
}

std::vector<RemoteIndexRequest> RemoteIndexLibraryPeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Works on the copy from requests(), which takes the lock itself; locking here too would deadlock,
// as the mutex is not recursive. count() and tags() rely on the same.
std::vector<RemoteIndexRequest> RemoteIndexLibraryPeer::requests(uint32_t tag) const {
    std::vector<RemoteIndexRequest> picked;
    for (const RemoteIndexRequest& r : requests())
        if (r.message->getTagID() == tag) picked.push_back(r);
    return picked;
}

size_t RemoteIndexLibraryPeer::count(uint32_t tag) const { return requests(tag).size(); }

std::vector<uint32_t> RemoteIndexLibraryPeer::tags() const {
    std::vector<uint32_t> all;
    for (const RemoteIndexRequest& r : requests()) all.push_back(r.message->getTagID());
    return all;
}

size_t RemoteIndexLibraryPeer::sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
}

bool RemoteIndexLibraryPeer::waitRequests(size_t n, int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate looks at the total since the last clear(), so requests that came before the
    // call count too.
    return waitClockSeconds(arrived_, lock, timeoutSec, [&] { return requests_.size() >= n; });
}

// Defaults are kept, including those changed by setDefault(). A session still working on a request
// may find its entry gone, which is why run() and put() check the index.
void RemoteIndexLibraryPeer::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
    requests_.clear();
    sessions_ = 0;
}

RemoteIndexScript RemoteIndexLibraryPeer::repliesFor(uint32_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto queued = scripts_.find(tag);
    if (queued != scripts_.end() && !queued->second.empty()) {
        // A queued script is moved out since it is used once, whereas a default is returned as a
        // copy and stays for later requests.
        RemoteIndexScript replies = std::move(queued->second.front());
        queued->second.pop_front();
        return replies;
    }
    auto fallback = defaults_.find(tag);
    // A class without a default gets an empty script, so its request is recorded and nothing is
    // sent.
    return fallback == defaults_.end() ? RemoteIndexScript() : fallback->second;
}

void RemoteIndexLibraryPeer::serve(PeerSession& peer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++sessions_;
    }
    CRyNetwork& network = peer.network();
    for (;;) {
        uint32_t tag = 0;
        std::string text;
        bool aborted = false;
        COzError err = network.ReceiveXMLText(tag, text, PeerSession::kDefaultWaitSec, &aborted);
        if (err.IsError()) {
            // An orderly goodbye arrives as an error with this tag and is answered before the
            // session ends.
            if (tag == rymsg::SessionDisconnect) {
                network.ReplyDisconnect(5);
                return;
            }
            if (aborted && network.IsConnected()) continue;   // an idle client: keep waiting
            return;                                            // the client is gone
        }
        RemoteIndexRequest request;
        request.session = peer.handle();
        std::string why;
        request.message.reset(KZMessageBase::createFromXml(text, &why));
        // Text that cannot be parsed counts as a failure of the run, not as a request to record.
        if (!request.message) throw ScriptError("bad XML request from the client: " + why);
        // Recorded before the answer, so a client that got its answer finds its request here.
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Position and append share one lock, so the index belongs to this request even when
            // other sessions record at the same time.
            index = requests_.size();
            requests_.push_back(request);
        }
        arrived_.notify_all();
        bool connected = true;
        // Replies are chosen by the tag of the frame, while requests(tag) filters by the tag of
        // the parsed message. Once a reply returns false the remaining ones are skipped.
        for (const RemoteIndexReply& reply : repliesFor(tag))
            if (connected) connected = run(peer, reply, index, request);
        if (!connected) return;
    }
}

bool RemoteIndexLibraryPeer::run(PeerSession& peer, const RemoteIndexReply& reply, size_t index,
                                 const RemoteIndexRequest& request) {
    switch (reply.kind) {
    case RemoteIndexReply::Message:
        return peer.answerUnlessDropped([&] { peer.sendMessage(*reply.message); });
    case RemoteIndexReply::Drop:
        peer.drop();
        return false;
    case RemoteIndexReply::TakeFile:
    {
        // The file is received before the lock is taken, so a slow transfer does not block other
        // sessions.
        std::string path = peer.receiveFile(reply.folder);
        std::lock_guard<std::mutex> lock(mutex_);
        if (index < requests_.size()) requests_[index].takenFile = path;
        return true;
    }
    case RemoteIndexReply::PutFile:
        put(peer, index, reply.folder, reply.name, reply.remoteFolder);
        return true;
    case RemoteIndexReply::PutAnswer: {
        std::string target = request.message->getstring(9);
        // Splits the output path at its last slash: "/out/a/res.bin" gives the name "res.bin" and
        // the folder "/out/a", and a bare "res.bin" gives the folder ".".
        size_t slash = target.rfind('/');
        std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
        std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
        // The temporary stream closes at the end of this statement, so the content is written out
        // before put() sends the file.
        std::ofstream(reply.folder + "/" + name, std::ios::binary) << reply.content;
        put(peer, index, reply.folder, name, folder);
        return true;
    }
    case RemoteIndexReply::Answer:
        return reply.handler(peer, request);
    }
    return true;
}

void RemoteIndexLibraryPeer::put(PeerSession& peer, size_t index, const std::string& folder, const std::string& name,
                                 const std::string& remoteFolder) {
    try {
        peer.sendFile(folder, name, remoteFolder);
    } catch (const ScriptError& refused) {
        if (!peer.network().IsConnected()) throw;   // not a refusal: the session is gone
        std::lock_guard<std::mutex> lock(mutex_);
        // The refusal is kept with the request and put() returns normally, so run() goes on with
        // the replies that follow. The index check covers a clear() made during the transfer.
        if (index < requests_.size()) requests_[index].putRefused = refused.what();
    }
}

} // namespace sim
