// The index-version-1 road of the backed-up-items listing: the remote indexing command
// "getBackupList" to the media server through the XML message router; the media server writes
// the file, may put it to this machine's destination folder, and acknowledges. Also the short
// and the character-pointer forms.
#include "remoteIndexOps/BackedUpItemsListing.h"

#include "base/RyThread.h"
#include "config/RYPlatformInfo.h"
#include "msgRouter/CXmlMsgRouter.h"
#include "remoteIndexOps/MediaServerChoice.h"
#include "xml/Common.h"
#include "xml/Indexing.h"

#include <climits>
#include <cstdint>
#include <memory>

namespace {

// Six hours, used when the registry has no value.
constexpr int kDefaultReplyTimeoutSec = 21600;

// The setting is read anew on each call. Values above INT_MAX are clamped before the narrowing,
// which could otherwise turn them negative. A configured 0 is kept as 0 and does not fall back to
// the default.
int replyTimeoutSec(TDebuggable& log) {
    RYPlatformInfo info;
    unsigned long configured = 0;
    if (!info.getNumber("~Ryd", "nGETBBACKEDUPITEMSBYJOBTIMEOUT", &configured)) return kDefaultReplyTimeoutSec;
    int seconds = configured > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(configured);
    log.debug(1, "apiGetBackedUpItemsByJob timeout overridden by registry to %d seconds\n", seconds);
    return seconds;
}

// The reply wait in milliseconds, computed in 64 bits: settings above 2,147,483 s wait as long
// as the receive can (about 24 days) instead of overflowing into no wait at all.
int replyTimeoutMs(int seconds) {
    // The default of 21,600 s gives 21,600,000 ms and passes unchanged. A setting of 3,000,000 s
    // gives 3,000,000,000 ms, more than an int holds, and is cut to 2,147,483,647.
    const int64_t ms = static_cast<int64_t>(seconds) * 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Filled by position in apiGetBackedUpItemsByJob, so the order of the members is part of the
// contract. Swapping two of the strings would still compile and would send them in each other's
// fields.
struct ListingCommand {
    long long jobId;
    std::string dstFolder, fileName, tokenList, snClientName;
    unsigned int orbGridId;
    unsigned long long options;
    unsigned int forwardedNumber;
    std::string forwarded[4];
};

// The numbers are the field ids of the message and have to match what the receiver reads, so they
// cannot be renumbered on this side alone.
Common::RemoteIndexingCmd buildCommand(const ListingCommand& c) {
    Common::RemoteIndexingCmd command;
    command.setstring(1, "getBackupList");
    command.setstring(19, c.tokenList);
    command.setint64(9, c.orbGridId);
    command.setint64(10, c.jobId);
    command.setstring(11, c.dstFolder);
    command.setstring(15, c.fileName);
    // The cast keeps the bit pattern, so an option in the top bit travels as a negative number and
    // is not lost.
    command.setint64(23, static_cast<int64_t>(c.options));
    command.setint64(24, c.forwardedNumber);
    command.setstring(25, c.snClientName);
    // Same order as the array: forwarded[0] goes to field 29 and forwarded[3] to field 41.
    const int fields[4] = {29, 33, 37, 41};
    for (int i = 0; i < 4; ++i) command.setstring(fields[i], c.forwarded[i]);
    return command;
}

} // namespace

int apiGetBackedUpItemsByJob(long long jobId, std::string dstFolder, std::string fileName, std::string tokenList,
                             std::string mediaServer, unsigned int orbGridId, unsigned long long options,
                             unsigned int forwardedNumber, std::string forwardedText1, char* impersonation1,
                             char* impersonation2, std::string forwardedText2, std::string forwardedText3,
                             std::string forwardedText4) {
    TDebuggable log;
    log.setDebugPrefix("apiGetBackedUpItemsByJob(Mangled)");
    // The version-2 road runs first, before the argument checks below, which therefore guard the
    // version-1 road only.
    int v2 = apiGetBackedUpItemsByJobV2(jobId, dstFolder, fileName, tokenList, mediaServer, orbGridId, options,
                                        forwardedNumber, forwardedText1, impersonation1, impersonation2,
                                        forwardedText2, forwardedText3, forwardedText4);
    // Only 42 leads on to the media server. A -1 from the version-2 road is final: a listing that
    // failed there is not tried again through the router.
    if (v2 != kListingNotIndexV2) return v2;

    Indexing::RegisterSubsystem();
    Common::RegisterSubsystem();
    int timeoutSec = replyTimeoutSec(log);
    if (jobId == 0) {
        log.debug(1, "ERROR: JobId was not specified.\n");
        return -1;
    }
    if (fileName.empty()) {
        log.debug(1, "ERROR: FileName was not specified.\n");
        return -1;
    }
    if (dstFolder.empty()) {
        log.debug(1, "ERROR: Destination Folder was not specified.\n");
        return -1;
    }
    if (mediaServer.empty()) {
        log.debug(1, "ERROR: SN's Mangled name was not specified.\n");
        return -1;
    }
    // back() relies on the check for an empty folder above. One trailing delimiter is taken off,
    // so "/data/out/" becomes "/data/out", and both the receive folder and the command below use
    // the shortened path.
    char last = dstFolder.back();
    if (last == '\\' || last == '/') {
        dstFolder.pop_back();
        log.debug(1,
                  "WARNING: Dst. path should not have trailing fs delimiter (it will be added later!). New dst. path = %s\n",
                  dstFolder.c_str());
    }
    std::string snClientName;
    if (GetMangledHostName(mediaServer, snClientName) != 0) {
        log.debug(1, "failed to find mangled host name for '%s'\n", mediaServer.c_str());
        return -1;
    }
    // The router is given the address of this function's own parameter, which outlives it.
    CXmlMsgRouter router(&mediaServer);
    router.setPollingTime(1000);
    if (!router.isConnected()) {
        log.debug(1, "ERROR: MsgRouter failed to connect to machine '%s'\n", mediaServer.c_str());
        return -1;
    }
    // The media server may put the listing it made to this machine over a private session
    // before it answers; the file may land only in the destination folder.
    router.registerReceiveFolder(RyThread::getCurrentThreadID(), dstFolder);
    ListingCommand c{jobId, dstFolder, fileName, tokenList, snClientName, orbGridId, options, forwardedNumber,
                     {forwardedText1, forwardedText2, forwardedText3, forwardedText4}};
    Common::RemoteIndexingCmd command = buildCommand(c);
    const std::string& name = command.getstring(1);
    // Impersonation needs both texts; when either is null the command is sent without them and no
    // error is raised.
    int sent = impersonation1 && impersonation2 ? router.sendObject(&command, true, impersonation1, impersonation2)
                                                : router.sendObject(&command, true);
    if (sent != 0) {
        // Nothing was sent, so no reply will come: waiting out the time-out would only block.
        log.debug(1, "ERROR - sendObject() failed for RemoteIndexingCmd.\n");
        return -1;
    }
    log.debug(1, "RemoteIndexingCmd(%s) was sent.\n", name.c_str());

    // The outcome is read from this pointer alone. It starts as null, so a wait that ends without
    // a message is reported as a failure whatever receiveObject returned.
    KZMessageBase* received = nullptr;
    router.receiveObject(&received, true, replyTimeoutMs(timeoutSec), nullptr);
    // From here the reply is freed on each return path, including the one for a message of another
    // class.
    std::unique_ptr<KZMessageBase> reply(received);
    if (!reply) {
        log.debug(1, "ERROR - receiveObject() received unexpected(NULL) message\n");
        return -1;
    }
    if (reply->getTagID() != Common::Ack::Tag) {
        log.debug(1, "ERROR - receiveObject() failed.\n");
        return -1;
    }
    // A missing code is the media server's success; one beyond 32 bits is none.
    int code = -1;
    // An acknowledgement without a code leaves 0 and the call succeeds; one with code 3 is read
    // correctly but still gives -1.
    const bool answered = Common::ackCodeOrZero(*reply, code) && code == 0;
    // Logs the field in its full 64 bits, so a code too large for an int shows its real value. An
    // absent code is shown as 0.
    log.debug(1, "RemoteIndexingCmd(%s) %s. threadId=%lld, errorCode=%lld, errorDescription='%s'\n", name.c_str(),
              answered ? "Finished successfully" : "FAILED", static_cast<long long>(reply->getint64(6)),
              static_cast<long long>(reply->isset(1) ? reply->getint64(1) : 0), reply->getstring(2).c_str());
    return answered ? 0 : -1;
}

int apiGetBackedUpItemsByJob(long long, std::string, std::string, unsigned int) { return -1; }

int apiGetBackedUpItemsByJob_C(long long jobId, const char* dstFolder, const char* fileName, const char* tokenList,
                               const char* mediaServer, unsigned int orbGridId, unsigned long long options,
                               unsigned int forwardedNumber, const char* forwardedText1, char* impersonation1,
                               char* impersonation2, const char* forwardedText2, const char* forwardedText3) {
    // Has to come before the call below, because building a std::string from a null pointer is
    // undefined behaviour. The impersonation texts stay plain pointers all the way and may be
    // null.
    if (!dstFolder || !fileName || !tokenList || !mediaServer || !forwardedText1 || !forwardedText2 || !forwardedText3)
        return -1;
    return apiGetBackedUpItemsByJob(jobId, dstFolder, fileName, tokenList, mediaServer, orbGridId, options,
                                    forwardedNumber, forwardedText1, impersonation1, impersonation2, forwardedText2,
                                    forwardedText3, "");
}
