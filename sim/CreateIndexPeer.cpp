/*
 * Plays the builder's side of a session as one straight script in serve(): command check, init,
 * first letters, announcement, files, last letter. What it learns on the way gathers in a Start
 * record, which is stored as soon as the init is decoded, so starts() can show a start that has
 * not finished. The letters and the records are shared with the callers of the public methods and
 * are touched only under mutex_.
 */
#include "sim/CreateIndexPeer.h"

#include "net/WireMessageIds.h"
#include "net/records/CreateIndexRecords.h"
#include "net/records/UpdateIndexRecords.h"
#include "xml/KZMessageBase.h"

#include <memory>

namespace sim {

namespace {

std::string textOf(const char* p) { return p ? p : ""; }

} // namespace

CreateIndexPeer::CreateIndexPeer(PeerServer& server, std::string sandbox)
    : server_(server), sandbox_(std::move(sandbox)) {
    server.onProgram("createIndex.exe", [this](PeerSession& s) { serve(s); });
}

CreateIndexPeer::~CreateIndexPeer() { server_.stop(); }

void CreateIndexPeer::setStartLetters(std::vector<std::string> letters) {
    std::lock_guard<std::mutex> lock(mutex_);
    startLetters_ = std::move(letters);
}

std::vector<CreateIndexPeer::Start> CreateIndexPeer::starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
}

void CreateIndexPeer::sendLetters(PeerSession& session, const std::vector<std::string>& letters) {
    for (const std::string& letter : letters) session.heartbeat(letter.c_str());
}

void CreateIndexPeer::serve(PeerSession& session) {
    Start seen;
    // A command that does not parse leaves commandArgs empty, so the handshake check below refuses
    // it too. A refused start leaves no record.
    std::unique_ptr<KZMessageBase> command(KZMessageBase::createFromXml(session.attach().name));
    if (command) {
        seen.commandArgs = command->getstring(6);
        seen.platformKind = command->getint64(1);
    }
    if (seen.commandArgs != "_handshake_90_") throw ScriptError("createIndex.exe without the handshake: " + seen.commandArgs);

    Received init = session.expect(rymsg::CreateIndexInit);
    const auto& r = init.as<FSICreateIndexInit>();
    seen.orbGridId = r.orbGridId;
    seen.appId = r.appId;
    seen.backupType = r.backupType;
    seen.jobToken = textOf(r.jobToken);
    seen.snapJobId = r.snapJobId;
    seen.guiOverride = r.guiOverride;
    seen.options = r.options;
    seen.clientHostName = textOf(r.clientNetworkHostName);
    seen.vsBackupType = r.vsBackupType;
    seen.extendedParametersXml = textOf(r.extendedParametersXml);
    // Copied out under the lock so that sending happens without it; a slow send would otherwise
    // hold up starts() and setStartLetters().
    std::vector<std::string> startLetters;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        starts_.push_back(seen);
        startLetters = startLetters_;
    }
    sendLetters(session, startLetters);

    Received announce;
    if (!session.receiveUnlessGone(announce, -1)) return;
    if (announce.id() == rymsg::SessionDisconnect) {
        session.network().ReplyDisconnect(5);
        return;
    }
    if (announce.id() != rymsg::CreateIndexStartFileXfer) return;
    const auto& a = announce.as<FSICreateIndexStartFileXfer>();
    seen.announced = true;
    seen.fileCount = a.fileCount;
    seen.flags = a.flags;
    // A null list gives no names whatever nameCount says, and a null entry becomes an empty
    // string, so later names keep their positions.
    for (uint32_t i = 0; i < a.nameCount && a.fileNames; ++i) seen.names.push_back(textOf(a.fileNames[i]));
    FSICreateIndexStartFileXferResp reply;
    reply.folder = const_cast<char*>(sandbox_.c_str());
    session.send(rymsg::CreateIndexStartFileXferResp, reply);

    // Bit 0 of the flags adds one file: with fileCount 3, flags 1 waits for 4 puts and flags 2 for
    // 3.
    size_t expected = size_t(seen.fileCount) + ((seen.flags & 0x1) ? 1 : 0);
    for (size_t i = 0; i < expected; ++i) {
        rysFilexferRequest request;
        COzError err = session.network().PutFileResponseInto(sandbox_, request, -1);
        if (err.IsError()) break; // a refused or failed put ends the transfer; the client decides
        seen.files.push_back(std::string(request.remoteFolder) + "/" + request.fileName);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        starts_.back() = seen;
    }
    // Sent after the record is stored, and also after a transfer that broke off early.
    sendLetters(session, {"G"});
}

} // namespace sim
