// The legacy index builder's file transfer: the files are announced (0x0E000903), the builder
// names its folder (0x0E000904), and each file is put into that folder over the session.
#include "daverudifc/SendDirChange.h"

#include "icommon/PathHelpers.h"
#include "log/EvEvent.h"
#include "net/WireMessageIds.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {
const char* const kSendFiles = "SendDirChange::sendFiles";
const char* const kSendFile = "::sendFile";
} // namespace

// Runs on a session that start() has already connected, because start() also sets pre90DirChange.
// Returns 0 on success, -1 if the announcement or its reply fails, -3 if an optional file fails
// and -2 if the dirchange file fails.
int SendDirChange::sendFiles(const OptionalFileList& files, const char* dirChangeFile, const char*) {
    EvEvent ev;
    ev.setJobId(jobId);
    if (pre90DirChange && dirChangeFile) {
        ev.debugLvl(1, "[%s]: dirchange is supposed to be sent pre-9.0 way, so dirchange file [%s] should not be set",
                    kSendFiles, dirChangeFile);
        return -1;
    }
    FSICreateIndexStartFileXfer announce;
    std::vector<char*> names;
    // Only the second string of each pair is announced; the first is the local path that
    // sendFile() opens later. The pointers borrow from the caller's list, which must stay
    // unchanged until the message is sent.
    for (const auto& file : files) names.push_back(const_cast<char*>(file.second.c_str()));
    announce.fileCount = files.size();
    announce.nameCount = uint32_t(names.size());
    announce.fileNames = names.empty() ? nullptr : names.data();
    // A dirchange file gives 0x1 and the pre-9.0 way gives 0x2. The check at the top rules out
    // 0x3. The dirchange file shows only in this flag, not in the counts.
    announce.flags = (dirChangeFile ? 0x1 : 0) | (pre90DirChange ? 0x2 : 0);
    rysDatabuf_v2 out;
    out.setExternalBuffer(&announce, sizeof announce);
    COzError err = session.SendXDRMessage(rymsg::CreateIndexStartFileXfer, out, 0, -1);
    names.clear();
    if (err.IsError()) {
        ev.debugLvl(1, "[%s]: Error sending FSICreateIndexInitDC to createIndex, Error [%s]", kSendFiles,
                    err.AsString().c_str());
        return -1;
    }

    FSICreateIndexStartFileXferResp reply;
    rysDatabuf_v2 in;
    in.setExternalBuffer(&reply, sizeof reply);
    unsigned long id = 0;
    err = session.ReceiveXDRMessage(&id, in, nullptr, 0, -1);
    if (err.IsError()) {
        ev.debugLvl(1, "Failed to receive FSICreateIndexStartFileXferResp message, Error [%s]", err.AsString().c_str());
        return -1;
    }
    if (id != rymsg::CreateIndexStartFileXferResp) {
        ev.debugLvl(1, "[%s]: received unexpected msg type [0x%lX]", kSendFiles, id);
        session.FreeReceivedMessage(id, in);
        return -1;
    }
    // Copied before the message is freed, since the text belongs to the reply. sendFile() uses it
    // as the target folder of each transfer.
    indexCacheDir = reply.folder ? reply.folder : "";
    session.FreeReceivedMessage(id, in);

    // The first failure ends the loop, and files already put into the builder's folder are not
    // taken back.
    for (const auto& file : files) {
        if (sendFile(file.first.c_str()) != 0) {
            ev.debugLvl(1, "[%s]: failed to send optional files to createIndex", kSendFiles);
            return -3;
        }
    }
    if (dirChangeFile && sendFile(dirChangeFile) != 0) {
        ev.debugLvl(1, "[%s]: failed to send dirchange to createIndex", kSendFiles);
        return -2;
    }
    ev.debugLvl(1, "[%s]: file transfer to createIndex completed successfully", kSendFiles);
    return 0;
}

// A null path counts as success with nothing to do, while a path without a slash is refused
// because no source folder can be cut from it.
int SendDirChange::sendFile(const char* path) {
    EvEvent ev;
    ev.setJobId(jobId);
    if (!path) {
        ev.debugLvl(1, "[%s]: no file to send", kSendFile);
        return 0;
    }
    const char* slash = std::strrchr(path, '/');
    if (!slash) {
        ev.debugLvl(1, "[%s]: bad optional file '%s'", kSendFile, path);
        return -1;
    }
    // "/data/idx/a.dat" gives the folder "/data/idx" and the name "a.dat".
    std::string folder = localToUtf(std::string(path, size_t(slash - path)).c_str());
    std::string name = localToUtf(slash + 1);
    rysFilexferRequest request = rysFilexferRequest();
    std::snprintf(request.fileName, sizeof request.fileName, "%s", name.c_str());
    std::snprintf(request.remoteFolder, sizeof request.remoteFolder, "%s", indexCacheDir.c_str());
    request.extraName[0] = 0;
    request.word1 = 1;
    request.transferFlags = 1;
    bool aborted = false;
    COzError err = session.PutFileRequest(folder.c_str(), request, -1, &aborted);
    if (err.IsError()) {
        ev.debugLvl(1, "[%s]: Error sending file [%s] to createIndex on SN, text [%s]", kSendFile, path,
                    err.AsString().c_str());
        return -1;
    }
    ev.debugLvl(1, "[%s]: Finished sending file [%s]", kSendFile, path);
    return 0;
}
