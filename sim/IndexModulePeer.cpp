/*
 * Runs one script per library session: the init is read and its token kept, the status letters go
 * out, and then requests are passed to uploads_ until none is left. Tokens and letters are shared
 * between sessions and callers under mutex_.
 */
#include "sim/IndexModulePeer.h"

#include "net/WireMessageIds.h"
#include "net/records/CreateIndexRecords.h"

#include <memory>

namespace sim {

IndexModulePeer::IndexModulePeer(PeerServer& server, IndexCacheUploads& uploads)
    : server_(server), uploads_(uploads) {
    server.onLibrary("sLNIDXSN", [this](PeerSession& s) { serve(s); });
}

IndexModulePeer::~IndexModulePeer() { server_.stop(); }

void IndexModulePeer::setStartLetters(std::vector<std::string> letters) {
    std::lock_guard<std::mutex> lock(mutex_);
    startLetters_ = std::move(letters);
}

std::vector<std::string> IndexModulePeer::inits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inits_;
}

void IndexModulePeer::serve(PeerSession& session) {
    Received init = session.expect(rymsg::CreateIndexInit);
    const char* token = init.as<FSICreateIndexInit>().jobToken;
    std::vector<std::string> letters;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A null token is kept as an empty string, so every init counts. The letters are copied
        // here so that sending them does not hold the lock.
        inits_.push_back(token ? token : "");
        letters = startLetters_;
    }
    for (const std::string& letter : letters) session.heartbeat(letter.c_str());
    std::unique_ptr<KZMessageBase> request;
    while (session.nextRequest(request, -1)) uploads_.answer(session, *request);
}

} // namespace sim
