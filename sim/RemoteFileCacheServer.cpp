/*
 * Each client session runs the loop in serve(): a request is recorded, delayed if asked, then
 * passed by its tag to the handler that reads its fields. Handlers look up a scripted fault with
 * faultFor() and let actOut() play it; a false result means their own reply still has to be sent.
 * Uploads and downloads move the file over the same session after that reply. Scripts, settings
 * and recorded requests are shared between the sessions and the controlling code under mutex_,
 * which is not held while sleeping, sending or touching files.
 */
#include "sim/RemoteFileCacheServer.h"

#include "base/RyClock.h"
#include "codecs/C7zip.h"
#include "net/WireMessageIds.h"
#include "xml/App.h"
#include "xml/Indexing.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace sim {

namespace {

// Marks a file kept compressed. onList() cuts exactly seven characters to hide it, so a suffix of
// another length needs a change there too.
constexpr const char* kZipSuffix = ".rfczip";
// Limits the wait for the next request as well as the file transfer in either direction.
constexpr int kWaitSec = 3600;

// The size test must come first: the unsigned subtraction would wrap for a text shorter than the
// suffix, and compare() would throw on such a position.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One path component the client names (GUID, subfolder, file): plain, no separators.
bool isOneComponent(const std::string& name) {
    return isPlainRelativePath(name) && name.find_first_of("/\\") == std::string::npos;
}

// Field 2 stays unset when there is no text, so response(0) carries nothing but the type.
Indexing::RFCResp response(int type, const std::string& text = "") {
    Indexing::RFCResp r;
    r.setint64(1, type);
    if (!text.empty()) r.setstring(2, text);
    return r;
}

// Searches all levels and stops at the first regular file. A folder that does not exist sets ec,
// which skips the loop and gives false instead of an exception.
bool holdsAnyFile(const std::string& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) return true;
    return false;
}

} // namespace

RemoteFileCacheServer::RemoteFileCacheServer(PeerServer& peer, std::string root) : peer_(peer), root_(std::move(root)) {
    // The handler captures this, so the object has to outlive the sessions of the peer.
    peer_.onOnDemand(kServiceName, [this](PeerSession& s) { serve(s); });
}

RemoteFileCacheServer::~RemoteFileCacheServer() {
    // The wait of Fault::Held has no timeout, so a session parked there must be woken before the
    // peer is stopped.
    releaseHeld();
    peer_.stop();
}

// Joins the parts without checking them; callers pass guid and subfolder through isOneComponent()
// first. With root "/r", domain 2, GUID "G" and job 7 the result is "/r/2/G/7", and subfolder "s"
// makes it "/r/2/G/7/s".
std::string RemoteFileCacheServer::folderOf(uint64_t domainId, const std::string& guid, uint64_t jobId,
                                            const std::string& subfolder) const {
    std::string folder = root_ + "/" + std::to_string(domainId) + "/" + guid + "/" + std::to_string(jobId);
    return subfolder.empty() ? folder : folder + "/" + subfolder;
}

void RemoteFileCacheServer::setFault(uint32_t requestTag, Fault fault, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty name is the key for the whole class. Setting the same tag and name again replaces
    // the earlier fault.
    faults_[{requestTag, name}] = fault;
}

void RemoteFileCacheServer::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

void RemoteFileCacheServer::releaseHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is not reset anywhere, clearFaults() included, so a Held fault set after this call
    // no longer holds anything.
    heldReleased_ = true;
    heldReleasedChanged_.notify_all();
}

void RemoteFileCacheServer::setSlowSeconds(int seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    slowSeconds_ = seconds;
}

// Fields 16 and 17 both get the host's port, and the address is the loopback one, so the client
// has to run on the same machine.
App::GetRFCDetailsResp RemoteFileCacheServer::detailsNaming(const PeerServer& host) {
    App::GetRFCDetailsResp details;
    details.setint64(3, 9);
    details.setstring(4, "rfc/remote");
    details.setstring(8, host.hostName());
    details.setstring(12, "127.0.0.1");
    details.setint64(16, host.port());
    details.setint64(17, host.port());
    details.setint64(19, 13);
    details.setint64(24, 2);
    return details;
}

// serve() reads the value once per request, so a change counts from the next request recorded.
// Zero or less means no wait.
void RemoteFileCacheServer::setDelayMs(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    delayMs_ = ms;
}

void RemoteFileCacheServer::setListing(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(mutex_);
    listing_ = std::move(names);
    // A flag of its own lets an empty list be scripted; testing listing_ for emptiness would fall
    // back to the stored files.
    listingSet_ = true;
}

void RemoteFileCacheServer::serveArchive(const std::string& name, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // onDownload() looks here before it looks in the job's folder, so this entry hides a stored
    // file of the same name.
    archives_[name] = path;
}

std::vector<KZMessageBase> RemoteFileCacheServer::requests(uint32_t requestTag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<KZMessageBase> out;
    for (const KZMessageBase& m : requests_)
        if (!requestTag || m.getTagID() == requestTag) out.push_back(m);
    return out;
}

// An entry for the exact name wins over the one for the class, even if it is None: with Refuse for
// all uploads and None for "a", the upload of "a" goes through.
RemoteFileCacheServer::Fault RemoteFileCacheServer::faultFor(uint32_t requestTag, const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = faults_.find({requestTag, name});
    if (it == faults_.end()) it = faults_.find({requestTag, ""});
    return it == faults_.end() ? Fault::None : it->second;
}

// The refusal comes from the caller because each request class has its own reply type. WrongName
// and FlagOnPlain end in the default branch, since onDownload() acts on them itself.
bool RemoteFileCacheServer::actOut(PeerSession& s, Fault fault, const KZMessageBase& refusal) {
    switch (fault) {
    case Fault::Refuse:
        s.sendMessage(refusal);
        return true;
    case Fault::WrongClass: {
        App::GenericResp other;
        other.setint64(1, 0);
        s.sendMessage(other);
        return true;
    }
    case Fault::NoReply:
        s.sendXml(refusal.getTagID(), "");
        return true;
    case Fault::Drop:
        s.drop();
        return true;
    case Fault::WrongClassFirst: {
        App::GenericResp other;
        other.setint64(1, 0);
        s.sendMessage(other);
    }
        [[fallthrough]];
    case Fault::Slow: {
        int seconds;
        {
            // Copies the value and frees the lock, so that other sessions and the setters are not
            // blocked during the sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            seconds = slowSeconds_;
        }
        ryclock::sleepMs(int64_t(seconds) * 1000);
        return false;
    }
    case Fault::Held: {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait gives up the mutex while it blocks, which lets releaseHeld() take it. The
        // predicate also covers a release that came before this fault was reached.
        heldReleasedChanged_.wait(lock, [this] { return heldReleased_; });
        return false;
    }
    default:
        return false;
    }
}

size_t RemoteFileCacheServer::sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
}

void RemoteFileCacheServer::serve(PeerSession& s) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++sessions_;
    }
    std::unique_ptr<KZMessageBase> request;
    while (s.nextRequest(request, kWaitSec)) {
        uint32_t tag = request->getTagID();
        int64_t delay;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the delay and the answer, so a client holding its reply can rely on
            // the request being listed, and unanswered requests are listed too.
            requests_.push_back(*request);
            delay = delayMs_;
        }
        if (delay > 0) ryclock::sleepMs(delay);
        bool answered = s.answerUnlessDropped([&] {
            if (tag == Indexing::Tag_RFCInitReq) {
                // Leaves only the lambda, not serve().
                if (request->getint64(2) == Indexing::RFCOpenMode_Cleanup) return;   // never answered
                if (!actOut(s, faultFor(tag, ""), response(1, "init refused by the script"))) s.sendMessage(response(0));
            } else if (tag == Indexing::Tag_RFCUploadReq) {
                onUpload(s, *request);
            } else if (tag == Indexing::Tag_RFCDownloadReq) {
                onDownload(s, *request);
            } else if (tag == Indexing::Tag_RFCListReq) {
                onList(s, *request);
            } else if (tag == Indexing::Tag_RFCBackupReq) {
                onBackup(s, *request);
            } else {
                s.sendMessage(response(1, "unknown request"));
            }
        });
        // A false result means the connection went while answering, so the loop ends without
        // treating it as a failure.
        if (!answered) return;
    }
}

void RemoteFileCacheServer::onUpload(PeerSession& s, const KZMessageBase& request) {
    std::string name = request.getstring(16), sub = request.getstring(24), guid = request.getstring(11);
    Indexing::RFCUploadResp refusal;
    refusal.setint64(1, 1);
    refusal.setstring(6, "upload refused by the script");
    // The fault is played before the names are checked, so it also applies to a name that would be
    // rejected below.
    if (actOut(s, faultFor(Indexing::Tag_RFCUploadReq, name), refusal)) return;
    if (!isOneComponent(name) || !isOneComponent(guid) || (!sub.empty() && !isOneComponent(sub))) {
        refusal.setstring(6, "bad file, GUID or subfolder name");
        s.sendMessage(refusal);
        return;
    }
    std::string folder = folderOf(uint64_t(request.getint64(9)), guid, uint64_t(request.getint64(10)), sub);
    std::error_code ec;
    fs::create_directories(folder, ec);
    Indexing::RFCUploadResp reply;
    reply.setint64(1, 0);
    reply.setstring(2, folder);
    // The reply with the chosen folder goes out first; the file is received only after it.
    s.sendMessage(reply);
    // The file goes where this service chose, whatever folder the client's record names.
    rysFilexferRequest record;
    std::snprintf(record.remoteFolder, sizeof record.remoteFolder, "%s", folder.c_str());
    s.network().PutFileResponse(false, record, nullptr, kWaitSec);
}

void RemoteFileCacheServer::onDownload(PeerSession& s, const KZMessageBase& request) {
    std::string base = request.getstring(25), sub = request.getstring(29), guid = request.getstring(11);
    std::string destination = request.getstring(17);
    Fault fault = faultFor(Indexing::Tag_RFCDownloadReq, base);
    std::string stored;
    bool compressed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = archives_.find(base);
        // The comma keeps both assignments under the if, as in the else branch below.
        if (it != archives_.end()) stored = it->second, compressed = true;
    }
    // The plain file is tried before the compressed one, so "a" wins if both "a" and "a.rfczip"
    // are stored.
    if (stored.empty() && isOneComponent(base) && isOneComponent(guid) && (sub.empty() || isOneComponent(sub))) {
        std::string folder = folderOf(uint64_t(request.getint64(9)), guid, uint64_t(request.getint64(10)), sub);
        if (fs::is_regular_file(folder + "/" + base)) stored = folder + "/" + base;
        else if (fs::is_regular_file(folder + "/" + base + kZipSuffix)) stored = folder + "/" + base + kZipSuffix, compressed = true;
    }
    Indexing::RFCResp refusal = response(1, stored.empty() ? "File [" + base + "] not found" : "download refused by the script");
    if (stored.empty()) {
        if (!actOut(s, fault, refusal)) s.sendMessage(refusal);
        return;
    }
    bool replaced = actOut(s, fault, refusal);
    // NoReply is let through on purpose: the client gets the empty frame and then the file. Other
    // faults that replaced the reply end the request here.
    if (replaced && fault != Fault::NoReply) return;
    if (!replaced) {
        Indexing::RFCResp reply = response(0);
        // The condition covers the whole "or": the field is 1 for a compressed file, or for a
        // plain one under FlagOnPlain.
        reply.setint64(6, compressed || fault == Fault::FlagOnPlain ? 1 : 0);
        s.sendMessage(reply);
    }
    rysFilexferRequest record;
    // For a compressed "a.idx" the client sees "a.idx.rfczip", and with WrongName
    // "other-a.idx.rfczip".
    std::string sentName = compressed ? base + kZipSuffix : base;
    if (fault == Fault::WrongName) sentName = "other-" + sentName;
    std::snprintf(record.fileName, sizeof record.fileName, "%s", sentName.c_str());
    std::snprintf(record.remoteFolder, sizeof record.remoteFolder, "%s", destination.c_str());
    record.word1 = 1;
    record.transferFlags = 1;
    s.network().PutFileFrom(stored, record, 0, kWaitSec);
}

void RemoteFileCacheServer::onList(PeerSession& s, const KZMessageBase& request) {
    std::string sub = request.getstring(17), guid = request.getstring(7);
    Indexing::RFCListResp refusal;
    refusal.setint64(1, 1);
    refusal.setstring(3, "list refused by the script");
    if (actOut(s, faultFor(Indexing::Tag_RFCListReq, ""), refusal)) return;
    std::vector<std::string> names;
    bool scripted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        scripted = listingSet_;
        if (scripted) names = listing_;
    }
    // A bad GUID or subfolder, or a folder that does not exist, leaves the list empty, and the
    // reply still has type 0.
    if (!scripted && isOneComponent(guid) && (sub.empty() || isOneComponent(sub))) {
        std::string folder = folderOf(uint64_t(request.getint64(5)), guid, uint64_t(request.getint64(6)), sub);
        // Turns "a.idx.rfczip" (12 characters) into "a.idx". If the plain file is stored as well,
        // the name is listed twice.
        auto shown = [](const std::string& n) { return endsWith(n, kZipSuffix) ? n.substr(0, n.size() - 7) : n; };
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string n = it->path().filename().string();
            if (it->is_regular_file(ec)) {
                names.push_back(shown(n));
            } else if (sub.empty() && it->is_directory(ec)) {
                // Files of the job's subfolders, as "subfolder/name".
                for (fs::directory_iterator in(it->path(), ec); !ec && in != end; in.increment(ec))
                    if (in->is_regular_file(ec)) names.push_back(n + "/" + shown(in->path().filename().string()));
            }
        }
        // Directory iteration has no fixed order, so stored names are sorted; a scripted list
        // keeps its own order.
        std::sort(names.begin(), names.end());
    }
    Indexing::RFCListResp reply;
    reply.setint64(1, 0);
    reply.setstringlist(2, &names);
    s.sendMessage(reply);
}

void RemoteFileCacheServer::onBackup(PeerSession& s, const KZMessageBase& request) {
    if (actOut(s, faultFor(Indexing::Tag_RFCBackupReq, ""), response(1, "backup refused by the script"))) return;
    std::string guid = request.getstring(7);
    // The && keeps an unchecked GUID from reaching the path. GUID, domain and job sit in fields 7,
    // 5 and 6 here and in a list request, but in 11, 9 and 10 for uploads and downloads.
    bool any = isOneComponent(guid) &&
               holdsAnyFile(folderOf(uint64_t(request.getint64(5)), guid, uint64_t(request.getint64(6))));
    s.sendMessage(any ? response(0) : response(1, "No Uploaded files found for backup"));
}

} // namespace sim
