// The pull: one request, the media server's acknowledgment, then its files one after another
// as create, data* and close messages, each file written where the sender's name says inside
// the target folder, and all of them placed there together once the last has arrived.
#include "daverudifc/RemoteIndexCache.h"

#include "base/ConfinedOpen.h"
#include "idxport/ZBFile.h"
#include "net/WireMessageIds.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What follows the sender path's last backslash, else its last slash, else the whole path.
std::string senderName(const char* senderPath) {
    std::string sender = senderPath ? senderPath : "";
    size_t cut = sender.rfind('\\');
    if (cut == std::string::npos) cut = sender.rfind('/');
    return cut == std::string::npos ? sender : sender.substr(cut + 1);
}

// The request's array of list texts; the texts stay the caller's.
std::vector<char*> listTexts(const std::list<std::string>* list) {
    std::vector<char*> texts;
    if (list)
        for (const std::string& s : *list) texts.push_back(const_cast<char*>(s.c_str()));
    return texts;
}

template <typename Request>
void fillLongPull(Request& r, uint64_t cacheType, long long jobId, std::vector<char*>& texts) {
    r.cacheType = cacheType;
    r.jobId = jobId;
    r.listCount = uint32_t(texts.size());
    r.list = texts.empty() ? nullptr : texts.data();
}

template <typename Request>
void fillPull(Request& r, unsigned long option, bool filter, unsigned long orbGridId, unsigned long appId,
              unsigned long indexTime, const std::string& client) {
    r.pullOption = option;
    r.pullKind = filter ? 1000 : 1;
    r.orbGridId = orbGridId;
    r.appId = appId;
    r.indexTime = indexTime;
    r.clientName = const_cast<char*>(client.c_str());
}

// Index files end so: an index is derived from its data file and made again from it when
// missing, so the old one goes first and the new one comes last when a pull's files are placed.
bool isDerivedIndex(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".idx") == 0;
}

// The index that goes with a pulled file: the file itself when it is an index, the index of
// the same table for a data file, else none ("").
std::string indexOf(const std::string& name) {
    if (isDerivedIndex(name)) return name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0) return name.substr(0, name.size() - 4) + ".idx";
    return "";
}

// The file a pull is writing. It is made under a private name in the folder of its target and
// handed on, still under that name, once its close reports it whole; what is not handed on is
// removed.
class PulledFile {
public:
    PulledFile() = default;
    ~PulledFile() { discard(); }
    PulledFile(const PulledFile&) = delete;
    PulledFile& operator=(const PulledFile&) = delete;

    bool isOpen() const { return file_.isOpened(); }
    // Writes go through the file object; before create() it fails them with its own error.
    ZBFile& file() { return file_; }

    // The private file beside `name` (relative to `root`, folders already there): 0, or the errno.
    int create(const std::string& root, const std::string& name, std::string& why) {
        std::string folder;
        confined::splitLast(name, folder, last_);
        folderFd_ = confined::openFolder(root, folder, false, &why);
        if (folderFd_ < 0) return lastErrno();
        int fd = confined::createPrivateIn(folderFd_, temp_, 0744, &why);
        if (fd < 0) return lastErrno();
        file_.setHandles(fd, fd, sfOpenCreate);
        return 0;
    }

    // Closes the private file and hands it on: its folder's descriptor (the caller's from then
    // on), its private name and the target's name. 0, or the errno of the failure (the private
    // file is then removed). Without a file (a close that no create came before) there is
    // nothing to hand on and `folderFd` is -1.
    int finish(int& folderFd, std::string& temp, std::string& name, std::string& why) {
        folderFd = -1;
        if (!file_.isOpened()) return 0;
        if (file_.close() != 0) {
            why = std::strerror(file_.getLastError());
            return file_.getLastError();
        }
        folderFd = folderFd_;
        temp = temp_;
        name = last_;
        folderFd_ = -1;
        temp_.clear();
        return 0;
    }

    void discard() {
        if (file_.isOpened()) file_.close();
        if (folderFd_ >= 0 && !temp_.empty()) ::unlinkat(folderFd_, temp_.c_str(), 0);
        temp_.clear();
        if (folderFd_ >= 0) ::close(folderFd_);
        folderFd_ = -1;
    }

private:
    static int lastErrno() { return errno ? errno : EIO; }

    ZBFile file_;
    int folderFd_ = -1;
    std::string temp_;   // the private name while the file is not in place
    std::string last_;   // the target's name in its folder
};

} // namespace

void RemoteIndexCache::discardPending() {
    for (PendingFile& f : pendingFiles)
        if (!f.temp.empty()) ::unlinkat(f.folderFd, f.temp.c_str(), 0);
    for (PendingFile& f : pendingFiles)
        if (f.ownsFolder) ::close(f.folderFd);
    pendingFiles.clear();
}

int RemoteIndexCache::placePending(std::string& why) {
    // A death part-way leaves the old data file or the new one, with no index beside it that
    // belongs to the other: the old indexes of the files coming go first, the new ones last.
    // A data file that comes without its index takes the old one away too: it belongs to
    // another generation.
    for (const PendingFile& f : pendingFiles) {
        const std::string index = indexOf(f.name);
        if (!index.empty() && ::unlinkat(f.folderFd, index.c_str(), 0) != 0 && errno != ENOENT) {
            why = std::string("cannot remove the old ") + index + ": " + std::strerror(errno);
            int err = errno;
            discardPending();
            return err;
        }
    }
    std::stable_partition(pendingFiles.begin(), pendingFiles.end(),
                          [](const PendingFile& f) { return !isDerivedIndex(f.name); });
    for (PendingFile& f : pendingFiles) {
        if (!confined::renameIntoPlace(f.folderFd, f.temp, f.name, &why)) {
            int err = errno ? errno : EIO;
            f.temp.clear();   // removed by the failed move
            why = f.name + ": " + why;
            discardPending();
            return err;
        }
        f.temp.clear();
    }
    discardPending();
    return 0;
}

bool RemoteIndexCache::safeLocalName(const std::string& name) {
    std::vector<std::string> parts;
    return confined::splitName(name, parts);
}

int RemoteIndexCache::parsePath(const char* targetDir, const FSICacheCreate& create, std::string& path) {
    path = targetDir ? targetDir : "";
    if (!path.empty() && path.back() != '/') path += '/';
    path += senderName(create.path);
    return 0;
}

int RemoteIndexCache::pull(const char* targetDir, unsigned long orbGridId, unsigned long appId, unsigned long auxId,
                           unsigned long indexTime, long long jobId, unsigned long pullOption,
                           const std::list<std::string>* pullList, unsigned long* status) {
    if (!attached) {
        debug(1, "RemoteIndexCache did not initialize successfully");
        return -1;
    }
    unsigned int version = 0;
    COzError err = session.GetProtocolVersion(version);
    if (err.IsError()) {
        debug(1, "pull: Failed to get protocol version, code '%s'\n", err.AsString().c_str());
        return -1;
    }
    const std::string client = requestClientName();
    std::vector<char*> texts = listTexts(pullList);
    const char* sendFailed = "pull: send PULL to '%s' failed, code '%s'\n";
    bool sent;
    if (version > 0x1001) {
        FSICachePullReqAux r;
        fillPull(r, pullOption, isFilter, orbGridId, appId, indexTime, client);
        fillLongPull(r, uint64_t(uint32_t(cacheType)), jobId, texts);
        r.auxId = auxId;
        sent = sendRecord(rymsg::CachePullAux, &r, sizeof r, sendFailed);
    } else if (version >= 14) {
        FSICachePullReqKZ_80 r;
        fillPull(r, pullOption, isFilter, orbGridId, appId, indexTime, client);
        fillLongPull(r, uint64_t(uint32_t(cacheType)), jobId, texts);
        sent = sendRecord(rymsg::CachePull14, &r, sizeof r, sendFailed);
    } else {
        FSICachePullReq r;
        fillPull(r, pullOption, isFilter, orbGridId, appId, indexTime, client);
        sent = sendRecord(rymsg::CachePull13, &r, sizeof r, sendFailed);
    }
    if (!sent) return -1;

    FSICacheAck ack;
    ack.status = -1;
    rysDatabuf_v2 buffer;
    buffer.setExternalBuffer(&ack, sizeof ack);
    unsigned long id = 0;
    bool aborted = false;
    err = session.ReceiveXDRMessage(&id, buffer, nullptr, 0, -1, &aborted);
    // A message that came (an XML one is refused by the receive) is a wrong acknowledgment.
    if (err.IsError() && id == 0) {
        debug(1, "pull: receive from '%s' failed, error '%s'", serverName.c_str(), err.AsString().c_str());
        dropSession("no pull acknowledgment");
        return -1;
    }
    if (err.IsError() || id != rymsg::CachePullAck) {
        debug(1, "pull: received unexpected msg type 0x%lX from '%s'", id, serverName.c_str());
        session.FreeReceivedMessage(id, buffer);
        dropSession("reply of another kind");
        if (status) *status = (unsigned long)-1;
        return -1;
    }
    if (ack.status != 0) {
        debug(1, "pull: host '%s' could not open (%lu,%lu,%lu) (%s, code %d)\n", serverName.c_str(), orbGridId, appId,
              indexTime, isFilter ? "filter" : "index", ack.status);
        if (status) *status = (unsigned long)(long)ack.status;
        session.FreeReceivedMessage(id, buffer);
        return -1;
    }
    session.FreeReceivedMessage(id, buffer);
    pulledNames.clear();
    discardPending();
    int ret;
    while ((ret = pullFile(targetDir, status)) == 0) {
    }
    if (ret == 1) return 0;
    discardPending();
    // The rest of the files may still be on their way.
    dropSession("pull ended before its last file");
    return -1;
}

int RemoteIndexCache::pullFile(const char* targetDir, unsigned long* status) {
    unsigned long localStatus = 0;
    unsigned long& word = status ? *status : localStatus;
    word = 0;
    const char* dir = targetDir ? targetDir : "";
    std::string path;
    PulledFile pulled;
    ZBFile& file = pulled.file();

    for (;;) {
        std::memset(&pullRecord, 0, sizeof pullRecord);
        pullBuffer.setExternalBuffer(&pullRecord, sizeof pullRecord);
        unsigned long id = 0;
        bool aborted = false;
        COzError err = session.ReceiveXDRMessage(&id, pullBuffer, nullptr, 0, -1, &aborted);
        if (err.IsError()) {
            debug(1, "pullFile(%s): receive from '%s' failed, error '%s'", dir, serverName.c_str(),
                  err.AsString().c_str());
            return -1;
        }
        switch (id) {
        case rymsg::CacheFileData: {
            const FSICacheData& data = pullRecord;
            int written = file.write(data.data, (unsigned long)data.length);
            if (uint64_t(int64_t(written)) != data.length) {
                debug(1, "pullFile: write %d bytes to '%s' returned %d, code %d", int(data.length), path.c_str(),
                      written, file.getLastError());
                session.FreeReceivedMessage(id, pullBuffer);
                word = (unsigned long)(long)file.getLastError();
                return -1;
            }
            session.FreeReceivedMessage(id, pullBuffer);
            break;
        }
        case rymsg::CacheFileCreate: {
            const FSICacheCreate& create = *reinterpret_cast<const FSICacheCreate*>(&pullRecord);
            parsePath(dir, create, path);
            std::string name = senderName(create.path);
            uint64_t flags = create.flags;
            session.FreeReceivedMessage(id, pullBuffer);
            if (flags & 1) {
                debug(1, "pullFile(%s): internal error (directory)", dir);
                return -1;
            }
            // The sender names files, never places: its name must stay inside the target folder.
            if (name.size() > kMaxNameBytes || !safeLocalName(name)) {
                debug(1, "pullFile(%s): refused file name '%s' from '%s'", dir, name.c_str(), serverName.c_str());
                return -1;
            }
            if (pulled.isOpen()) {
                debug(1, "pullFile: file '%s' is already opened", path.c_str());
                return -1;
            }
            // Two sender paths of one last name land on one file: the second would overwrite
            // the first, so the transfer is no copy of what the sender holds.
            if (!pulledNames.insert(name).second) {
                debug(1, "pullFile(%s): '%s' from '%s' would be pulled twice (sender path '%s')", dir, name.c_str(),
                      serverName.c_str(), create.path ? create.path : "");
                return -1;
            }
            std::string why;
            if (int failed = pulled.create(dir, name, why)) {
                debug(1, "pullFile: error %d while opening '%s' (%s)", failed, path.c_str(), why.c_str());
                word = (unsigned long)(long)failed;
                return -1;
            }
            break;
        }
        case rymsg::CacheFileClose: {
            uint64_t flags = reinterpret_cast<const FSICacheClose*>(&pullRecord)->flags;
            session.FreeReceivedMessage(id, pullBuffer);
            if (flags & 4) {
                debug(1, "pullFile: close message indicates error, last path '%s'", path.c_str());
                return -1;
            }
            std::string why;
            PendingFile arrived;
            int failed = pulled.finish(arrived.folderFd, arrived.temp, arrived.name, why);
            if (arrived.folderFd >= 0) {
                // A file waiting for the pull's end holds no descriptor of its own: the files of
                // one folder share the first one's.
                arrived.ownsFolder = true;
                struct stat got, seen;
                if (::fstat(arrived.folderFd, &got) == 0)
                    for (const PendingFile& f : pendingFiles)
                        if (f.ownsFolder && ::fstat(f.folderFd, &seen) == 0 && seen.st_dev == got.st_dev &&
                            seen.st_ino == got.st_ino) {
                            ::close(arrived.folderFd);
                            arrived.folderFd = f.folderFd;
                            arrived.ownsFolder = false;
                            break;
                        }
                pendingFiles.push_back(arrived);
            }
            if (failed == 0 && (flags & 2)) failed = placePending(why);
            if (failed) {
                debug(1, "pullFile(%s): close '%s' failed, code %d (%s)", dir, path.c_str(), failed, why.c_str());
                word = (unsigned long)(long)failed;
                discardPending();
                return -1;
            }
            return (flags & 2) ? 1 : 0;
        }
        case rymsg::SessionDisconnect:
        case rymsg::SessionDisconnectReply: {
            debug(1, "pullFile(%s): received DISCONNECT from '%s'", dir, serverName.c_str());
            bool ignored = false;
            session.ReplyDisconnect(kSessionWaitSec, &ignored);
            return -1;
        }
        case rymsg::SessionAbort:
        case rymsg::SessionAbortReply: {
            debug(1, "pullFile(%s): received ABORT from '%s'", dir, serverName.c_str());
            rysStatus answer;
            answer.status = 2, answer.code = 0, answer.flags = 2;
            bool ignored = false;
            session.AbortConnection(answer, kSessionWaitSec, &ignored);
            return -1;
        }
        default:
            debug(1, "pullFile(%s): received unknown message 0x%lX from '%s'", dir, id, serverName.c_str());
            session.FreeReceivedMessage(id, pullBuffer);
            return -1;
        }
    }
}
