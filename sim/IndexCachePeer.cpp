/*
 * Plays the serving side of the remote index library: each session reads messages in a loop,
 * stores them and passes them to the installed handler. The handler writes its replies through the
 * static helpers, which need nothing but the session, so it can combine them in any order. The
 * handler and the stored requests are shared between session threads and the test under one mutex.
 */
#include "sim/IndexCachePeer.h"

#include "net/WireMessageIds.h"
#include "net/XdrStream.h"
#include "remoteIndexOps/RemoteIndexLibrary.h"

#include <algorithm>
#include <cstring>

namespace sim {

IndexCachePeer::IndexCachePeer(PeerServer& server) : server_(server) {
    server.onLibrary(kRemoteIndexLibraryLocal, [this](PeerSession& s) { serve(s); });
}

IndexCachePeer::~IndexCachePeer() { server_.stop(); }

void IndexCachePeer::onRequest(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<std::shared_ptr<Received>> IndexCachePeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t IndexCachePeer::sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
}

void IndexCachePeer::serve(PeerSession& s) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++sessions_;
    }
    for (;;) {
        auto request = std::make_shared<Received>();
        if (!s.receiveUnlessGone(*request, -1)) return;
        // The disconnect is answered here and ends the session; it is neither stored nor shown to
        // the handler.
        if (request->id() == rymsg::SessionDisconnect) {
            s.network().ReplyDisconnect(PeerSession::kDefaultWaitSec);
            return;
        }
        // Copied under the lock and called outside it, so a handler may itself call requests() or
        // onRequest() without deadlock. A newly installed handler applies from the next message
        // on.
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            handler = handler_;
        }
        if (handler && !s.answerUnlessDropped([&] { handler(s, *request); })) return;
        if (s.closed()) return;
    }
}

void IndexCachePeer::ack(PeerSession& s, int32_t status) {
    FSICacheAck a;
    a.status = status;
    s.send(rymsg::CachePullAck, a);
}

void IndexCachePeer::create(PeerSession& s, const std::string& senderPath, uint64_t flags) {
    FSICacheCreate c;
    c.flags = flags;
    // The record points into the caller's string, which must stay alive until the send returns.
    // The path goes out unaltered, climbing names included.
    c.path = const_cast<char*>(senderPath.c_str());
    s.send(rymsg::CacheFileCreate, c);
}

void IndexCachePeer::data(PeerSession& s, const std::string& bytes) {
    // Built on the heap: a test's thread stack need not hold 2 KiB records.
    auto d = std::make_unique<FSICacheData>();
    d->length = bytes.size();
    // The copy stops at the record's capacity while `length` keeps the full size: 3000 bytes would
    // be announced as 3000 with 2048 filled in. sendFile stays within the limit by cutting its
    // content first.
    std::memcpy(d->data, bytes.data(), std::min<size_t>(bytes.size(), kCacheDataBytes));
    s.send(rymsg::CacheFileData, *d);
}

void IndexCachePeer::close(PeerSession& s, uint64_t flags) {
    FSICacheClose c;
    c.flags = flags;
    s.send(rymsg::CacheFileClose, c);
}

void IndexCachePeer::sendFile(PeerSession& s, const std::string& senderPath, const std::string& content, bool last) {
    create(s, senderPath);
    // 5000 bytes go out as 2048, 2048 and 904. Empty content sends no data message, just the
    // create and the close.
    for (size_t at = 0; at < content.size(); at += kCacheDataBytes) data(s, content.substr(at, kCacheDataBytes));
    close(s, last ? 2 : 0);
}

void IndexCachePeer::overlongData(PeerSession& s, uint32_t length) {
    // The body is encoded by hand because the fixed-size record cannot hold this many bytes. The
    // length field and the byte block agree with each other, so the size is the one thing out of
    // bounds.
    rywire::ByteBuffer body;
    rywire::XdrWriter w(body);
    w.u64(0);
    w.u64(length);
    std::string bytes(length, 'x');
    w.opaque(bytes.data(), bytes.size());
    COzError err = s.network().SendEncodedBody(rymsg::CacheFileData, body.data(), body.size(),
                                               PeerSession::kDefaultWaitSec);
    if (err.IsError()) throw ScriptError("raw send failed: " + err.AsString());
}

} // namespace sim
