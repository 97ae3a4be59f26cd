// The file look-up: the items are named in a file that goes to the media server, and the
// answer comes back as a file. The media server sees the input under a private name (client,
// process and thread) and answers under the output's name with that suffix; both lie in
// scratch folders of the look-up (LookupScratch.h), so the caller's files keep their names
// whatever happens to the process, and look-ups of one input at once do not meet.
#include "remoteIndexOps/FetchIndexInfo.h"

#include "base/RyThread.h"
#include "icommon/PathHelpers.h"
#include "net/ReplyGuard.h"
#include "remoteIndexOps/LookupScratch.h"
#include "remoteIndexOps/RemoteIndexLibrary.h"
#include "xml/Common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kReceiveKey = "nFIINFORECVOBJTIMEOUTSEC";

// The folder of a path: what stands before its last '/'; a bare name lies in the current folder.
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path.empty() ? std::string() : std::string(".");
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void copyName(char* to, const std::string& text) { std::snprintf(to, kFilexferNameBytes, "%s", text.c_str()); }

} // namespace

int FetchIndexInfo::lookup(const std::string& inputFile, const std::string& outputFile,
                           const std::string& requestText5, std::string requestText13, std::string requestText17,
                           GETINDEXARCHINFO_FLAGS lookupBits, std::string requestText21, unsigned long long jobId) {
    RyCriticalSectionLock held(&lock);
    ScopedLog log("FetchIndexInfo::lookup()");
    int rc = checkConnection();
    if (rc != 0) {
        log.debug(1, "Fail over in the connection with the SN.");
        return rc;
    }
    if (!exists(inputFile)) {
        log.debug(1, "Can't find the input file %s", inputFile.c_str());
        return -4;
    }
    log.debug(3, "input file is %s,for fetching index info of the items it contains..", inputFile.c_str());
    std::string suffix = "_" + EvDebug::getClientName() + "_" + std::to_string((long long)EvDebug::getProcessId()) +
                         "_" + std::to_string((unsigned long long)RyThread::getCurrentThreadID());
    const std::string inputFolder = folderOf(inputFile);
    const std::string privateName = nameOf(inputFile) + suffix;
    const auto sweepDead = [&log](const std::string& folder) {
        if (int removed = LookupScratch::sweepDead(folder))
            log.debug(1, "removed %d scratch folders of look-ups that ended unfinished in %s", removed, folder.c_str());
    };
    sweepDead(inputFolder);
    LookupScratch inputScratch(inputFolder);
    if (!inputScratch.ok()) {
        log.debug(1, "cannot make a scratch folder beside the input file %s, error [%d]", inputFile.c_str(), errno);
        return -4;
    }
    bool copied = false;
    if (int e = inputScratch.place(inputFile, privateName, copied)) {
        log.debug(1, "cannot take the input file %s as [%s], error [%d]", inputFile.c_str(), privateName.c_str(), e);
        return -4;
    }
    log.debug(3, "input file [%s] goes as [%s]%s", inputFile.c_str(), privateName.c_str(),
              copied ? " (a copy: the folder refuses links)" : "");
    std::string tempOutput = outputFile.empty() ? std::string() : outputFile + suffix;

    std::string outputFolder = folderOf(outputFile);
    if (outputFolder.empty() || !exists(outputFolder)) {
        log.debug(3, "Can't find the output file's directory %s,creating it..", outputFolder.c_str());
        if (outputFolder.empty() || recursiveMkdir(outputFolder.c_str(), 0755) != 0) {
            log.debug(1, "Failed to create the directory %s", outputFolder.c_str());
            return -4;
        }
    }
    if (outputFolder != inputFolder) sweepDead(outputFolder);
    LookupScratch outputScratch(outputFolder);
    if (!outputScratch.ok()) {
        log.debug(1, "cannot make a scratch folder beside the output file %s, error [%d]", outputFile.c_str(), errno);
        return -4;
    }

    setTimeout(kReceiveKey);
    lookupFlags |= unsigned(lookupBits);
    if (!(lookupFlags & (kLookupFileDefault | kLookupFileAlternative))) lookupFlags |= kLookupFileDefault;

    Indexing::FetchIndexInfoLookupReq request = newRequest(jobId);
    request.setstring(5, requestText5);
    request.setstring(13, requestText13);
    request.setstring(17, requestText17);
    request.setstring(9, tempOutput);
    request.setstring(21, requestText21);
    log.debug(3, "lookup flags %lu", (unsigned long)request.getint64(3));
    // Until the answer file has come whole, an early end leaves the exchange half done.
    ReplyGuard inStep(&session, "file look-up ended before its answer file");
    COzError err = session.SendXMLMessage(&request, 0, -1);
    if (err.IsError()) {
        log.debug(1, "ERROR - sendObject() failed for FetchIndexInfoLookupReq. Error:[%s]", errorMessage(err));
        return -3;
    }
    log.debug(3, "FetchIndexInfoLookupReq was sent.");

    auto transfer = std::make_unique<rysFilexferRequest>();
    copyName(transfer->fileName, privateName);
    transfer->word1 = 1;
    transfer->transferFlags = 1;
    err = session.PutFileRequest(inputScratch.path().c_str(), *transfer, -1);
    if (err.IsError()) {
        log.debug(1, "Error in sending File %s as %s with error '%s'", inputFile.c_str(), privateName.c_str(),
                  errorMessage(err));
        return -3;
    }
    log.debug(3, "Finished sending file %s for fetchindexinfo", privateName.c_str());

    std::unique_ptr<KZMessageBase> reply = receiveReply(log);
    if (!reply) return -3;
    if (reply->getTagID() != Common::Tag_Ack) {
        log.debug(1, "Received Unexpected message");
        return -3;
    }
    uint32_t code = 0;
    std::string text;
    readAck(*reply, code, text);
    log.debug(3, "FetchIndexInfoLookupReq %s : errorCode=%u, error='%s'", code ? "FAILED" : "Finished successfully",
              code, text.c_str());
    if (code != 0) {
        inStep.answered();   // the media server's last word on the request
        log.debug(1, "lookup request failed");
        return -1;
    }

    // The answer may land only as the temporary output's name, in the look-up's scratch folder.
    transfer = std::make_unique<rysFilexferRequest>();
    transfer->word1 = 1;
    transfer->transferFlags = 1;
    copyName(transfer->remoteFolder, outputScratch.path());
    copyName(transfer->fileName, nameOf(tempOutput));
    err = session.PutFileResponse(false, *transfer, nullptr, -1);
    if (err.IsError()) {
        log.debug(1, "Error in receiving File %s with error '%s'", outputFile.c_str(), errorMessage(err));
        return -3;
    }
    inStep.answered();
    const std::string received = outputScratch.path() + "/" + nameOf(tempOutput);
    log.debug(3, "renaming output file [%s] to [%s]", received.c_str(), outputFile.c_str());
    if (outputFile.empty() || ::rename(received.c_str(), outputFile.c_str()) != 0) {
        log.debug(1, "failed to rename output file from [%s] to [%s], error [%d]", received.c_str(),
                  outputFile.c_str(), errno);
        return -4;
    }
    log.debug(1, "successfully received the output file %s ", outputFile.c_str());
    return 0;
}
