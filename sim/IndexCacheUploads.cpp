/*
 * Plays the receiving side of index cache uploads in two parts that share one mutex. File copy
 * sessions write incoming files below the sandbox and record how each ended. Separately, answer()
 * takes the folder and processing requests from a session and replies as the test has set. Both
 * parts signal the same condition variable after recording something, which is what the wait
 * methods sleep on.
 */
#include "sim/IndexCacheUploads.h"

#include "base/RyClock.h"
#include "xml/Indexing.h"

#include <cerrno>

namespace sim {

IndexCacheUploads::IndexCacheUploads(PeerServer& server, std::string sandbox)
    : server_(server), sandbox_(std::move(sandbox)) {
    server.onFileCopy([this](PeerSession& s) { takeFiles(s); });
}

IndexCacheUploads::~IndexCacheUploads() { server_.stop(); }

void IndexCacheUploads::setProcessing(const Processing& processing) {
    std::lock_guard<std::mutex> lock(mutex_);
    processing_ = processing;
}

void IndexCacheUploads::setFolderReply(const FolderReply& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    folderReply_ = reply;
}

std::vector<std::shared_ptr<KZMessageBase>> IndexCacheUploads::requests(uint32_t tag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<KZMessageBase>> out;
    for (const auto& r : requests_)
        if (tag == 0 || r->getTagID() == tag) out.push_back(r);
    return out;
}

std::vector<IndexCacheUploads::Copy> IndexCacheUploads::copies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return copies_;
}

bool IndexCacheUploads::waitRequests(uint32_t tag, size_t n, int timeoutSec) {
    // Takes no lock of its own, since it reads the list while `lock` below holds the mutex. It
    // counts everything since the start, not just new arrivals, and tag 0 is no wildcard here,
    // unlike in requests().
    auto have = [&] {
        size_t count = 0;
        for (const auto& r : requests_) count += r->getTagID() == tag;
        return count >= n;
    };
    std::unique_lock<std::mutex> lock(mutex_);
    return waitClockSeconds(arrived_, lock, timeoutSec, have);
}

bool IndexCacheUploads::waitCopies(size_t n, int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    return waitClockSeconds(arrived_, lock, timeoutSec, [&] { return copies_.size() >= n; });
}

size_t IndexCacheUploads::copySessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return copySessions_;
}

void IndexCacheUploads::takeFiles(PeerSession& session) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++copySessions_;
    }
    for (;;) {
        rysFilexferRequest request;
        COzError err = session.network().PutFileResponseInto(sandbox_, request, -1);
        // An abort on a connection that is still up marks the end of the session rather than a
        // failed file, so it is tested first and leaves no entry in the copies.
        if (err.IsError() && FXErrorUtil::GetErrNo(err) == ECONNABORTED && session.network().IsConnected()) {
            session.network().ReplyDisconnect(5);   // the client is done
            return;
        }
        Copy copy;
        copy.name = request.fileName;
        copy.word1 = request.word1;
        copy.transferFlags = request.transferFlags;
        copy.extraValue = request.word3;
        if (err.IsError()) {
            // A lost connection ends the session without an entry. A refusal on a live one is
            // recorded with its error text, and the loop goes on to the next file.
            if (!session.network().IsConnected()) return;
            copy.refused = session.network().GetLastErrorText();
        } else {
            copy.path = std::string(request.remoteFolder) + "/" + request.fileName;
        }
        // Locked only now, so the wait for a file does not block the test's calls.
        std::lock_guard<std::mutex> lock(mutex_);
        copies_.push_back(copy);
        arrived_.notify_all();
    }
}

// Returns false, with nothing stored or sent, for a request of any other class, so the caller can
// handle it. True means the request was taken, even if the settings call for no reply.
bool IndexCacheUploads::answer(PeerSession& session, const KZMessageBase& request) {
    uint32_t tag = request.getTagID();
    if (tag != Indexing::GetIndexCacheDir::Tag && tag != Indexing::ProcessFiles::Tag) return false;
    Processing processing;
    FolderReply folder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A clone is stored because the request belongs to the caller and the list may outlive it.
        requests_.emplace_back(request.clone());
        arrived_.notify_all();
        // The settings are copied so that the pauses and sends below run without the lock; a
        // change made meanwhile applies to the next request.
        processing = processing_;
        folder = folderReply_;
    }
    if (tag == Indexing::GetIndexCacheDir::Tag) {
        // Sends a reply of a class the request does not call for, to show how the client takes it.
        if (folder.otherClass) {
            session.sendMessage(Indexing::BackupDoneAck());
            return true;
        }
        Indexing::GetIndexCacheDirResp reply;
        // With no folder set, the client is pointed at the sandbox, the same folder that takeFiles
        // writes into.
        reply.setstring(1, folder.folder ? *folder.folder : sandbox_);
        session.sendMessage(reply);
        return true;
    }
    // The gap comes before each notice and again before the final reply: with 2 notices and a gap
    // of 100 ms, they go at about 100 and 200 ms and the reply at 300. Field 3 is set in the
    // notices and left unset in the final reply.
    for (int i = 0; i < processing.notices; ++i) {
        if (processing.gapMs) ryclock::sleepMs(processing.gapMs);
        Indexing::ProcessFilesResp notice;
        notice.setint64(3, 1);
        session.sendMessage(notice);
    }
    if (!processing.finalReply) return true;
    if (processing.gapMs) ryclock::sleepMs(processing.gapMs);
    if (processing.otherClass) {
        session.sendMessage(Indexing::BackupDoneAck());
        return true;
    }
    Indexing::ProcessFilesResp reply;
    // An unset code leaves field 1 out altogether, which differs from sending a code of 0.
    if (processing.errorCode) reply.setint64(1, *processing.errorCode);
    if (!processing.errorText.empty()) reply.setstring(2, processing.errorText);
    session.sendMessage(reply);
    return true;
}

} // namespace sim
