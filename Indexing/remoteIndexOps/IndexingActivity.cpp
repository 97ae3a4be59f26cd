// The mount point of a backup path and the indexing-activity question to a media server.
#include "remoteIndexOps/ChangedFiles.h"

#include "config/RYPlatformInfo.h"
#include "icommon/TDebuggable.h"
#include "net/CRyNetwork.h"
#include "net/HostTable.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr int kActivityTimeoutSec = 120;
const char* const kActivityFunction = "COzError CheckForIndexingActivity(std::string, Indexing::IndexingActivityStatus&)";

FXCodeLocation here(int line) { return FXCodeLocation(__FILE__, kActivityFunction, line); }

// The requester name for the attach. When bit 0 of the platform type is set it is the client name
// RYPlatformInfo writes into the buffer; otherwise it is the physical machine name cut to 255
// characters, the most that buffer could hold beside its terminator.
std::string localName() {
    if (RYPlatformInfo::getRYPlatformType() & 1) {
        char buffer[256] = {};
        RYPlatformInfo info;
        info.getHelmkeeperClientName(buffer, sizeof buffer);
        return buffer;
    }
    return RYPlatformInfo::getPhysicalMachine().substr(0, 255);
}

} // namespace

// Keeps the first two components of an absolute path: "/a/b/c" gives "/a/b", while "/a/b" and "/a"
// have no third slash and come back whole. An empty path returns 0 with mountPoint as it was; a
// path that does not start with a slash returns 0 with mountPoint cleared.
int GetMountPtFromBackupPath(std::string& backupPath, int, std::string& mountPoint) {
    if (backupPath.empty()) return 0;
    mountPoint.clear();
    if (backupPath[0] != '/') return 0;
    size_t second = backupPath.find('/', 1);
    size_t third = second == std::string::npos ? std::string::npos : backupPath.find('/', second + 1);
    mountPoint = third == std::string::npos ? backupPath : backupPath.substr(0, third);
    return 1;
}

// Sends one question, carrying the demangled client name, to the library attached on the media
// server and waits for one reply. status is written only on success, so on each error path it
// keeps what the caller had in it.
COzError CheckForIndexingActivity(std::string mediaServer, Indexing::IndexingActivityStatus& status) {
    TDebuggable log;
    Indexing::RegisterSubsystem();
    std::string host, client;
    int port1 = 0, port2 = 0;
    if (!DemangleHostName(mediaServer.c_str(), host, client, port1, port2) || client.empty()) {
        // No client name to ask about: the question would name nobody.
        log.debug(1, "Media server name [%s] does not demangle\n", mediaServer.c_str());
        return FXErrorUtil::ErrorErrNo(here(__LINE__), EINVAL, "Invalid media server name");
    }
    Indexing::CheckForIndexingActivity question;
    question.setstring(1, client);

    CRyNetwork session;
    session.Reset();
    rysExecuteRemoteDllType library;
    std::strncpy(library.localName, "sLNIDXSN", sizeof library.localName - 1);
    std::strncpy(library.platformName, "sLPIDXSN", sizeof library.platformName - 1);
    std::string requester = localName();
    COzError err = session.Attach_RemoteDLL(mediaServer.c_str(), library, requester.c_str(), kActivityTimeoutSec);
    if (err.IsError()) return err.Push(here(__LINE__));
    err = session.SendXMLMessage(&question, 0, -1);
    if (err.IsError()) return err.Push(here(__LINE__));
    unsigned long tag = 0;
    KZMessageBase* received = nullptr;
    err = session.ReceiveXMLMessage(&tag, &received, nullptr, 0, kActivityTimeoutSec);
    // Owned before the error is looked at, so a message that came together with an error is
    // released too.
    std::unique_ptr<KZMessageBase> reply(received);
    if (err.IsError()) return err.Push(here(__LINE__));
    if (!reply) {
        log.debug(1, "ERROR - receiveObject() received unexpected(NULL) message\n");
        return FXErrorUtil::ErrorErrNo(here(__LINE__), EINVAL, "Received unexpected(NULL) message");
    }
    // The assignment below goes through the base class and checks no type, so the tag must be
    // compared first.
    if (reply->getTagID() != Indexing::IndexingActivityStatus::Tag) {
        log.debug(1, "Received Unexpected message\n");
        return FXErrorUtil::ErrorErrNo(here(__LINE__), EINVAL, "Received unexpected message");
    }
    static_cast<KZMessageBase&>(status) = *reply;
    return COzError::Success();
}
