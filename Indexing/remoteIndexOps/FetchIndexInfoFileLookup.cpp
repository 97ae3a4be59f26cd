// The file look-up: the items are named in a file that goes to the media server, and the
// answer comes back as a file. The caller's input file carries a private name (client, process
// and thread) while the look-up runs, and gets its own name back however the look-up ends.
// The answer is accepted only under the temporary output name in the output's folder.
#include "remoteIndexOps/FetchIndexInfo.h"

#include "base/RyThread.h"
#include "icommon/PathHelpers.h"
#include "net/ReplyGuard.h"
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
    std::string privateInput = inputFile + suffix;
    log.debug(3, "renaming input file [%s] to [%s]", inputFile.c_str(), privateInput.c_str());
    if (::rename(inputFile.c_str(), privateInput.c_str()) != 0) {
        log.debug(1, "failed to rename input file from [%s] to [%s], error [%d]", inputFile.c_str(),
                  privateInput.c_str(), errno);
        return -4;
    }
    std::string tempOutput = outputFile.empty() ? std::string() : outputFile + suffix;

    int result = [&]() -> int {
        std::string outputFolder = folderOf(outputFile);
        if (outputFolder.empty() || !exists(outputFolder)) {
            log.debug(3, "Can't find the output file's directory %s,creating it..", outputFolder.c_str());
            if (outputFolder.empty() || recursiveMkdir(outputFolder.c_str(), 0755) != 0) {
                log.debug(1, "Failed to create the directory %s", outputFolder.c_str());
                return -4;
            }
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
        log.debug(3, "lookup flags %lu", (unsigned long)lookupFlags);
        // Until the answer file has come whole, an early end leaves the exchange half done.
        ReplyGuard inStep(&session, "file look-up ended before its answer file");
        COzError err = session.SendXMLMessage(&request, 0, -1);
        if (err.IsError()) {
            log.debug(1, "ERROR - sendObject() failed for FetchIndexInfoLookupReq. Error:[%s]", errorMessage(err));
            return -3;
        }
        log.debug(3, "FetchIndexInfoLookupReq was sent.");
        lookupFlags = 0;

        auto transfer = std::make_unique<rysFilexferRequest>();
        copyName(transfer->fileName, nameOf(privateInput));
        transfer->word1 = 1;
        transfer->transferFlags = 1;
        err = session.PutFileRequest(folderOf(privateInput).c_str(), *transfer, -1);
        if (err.IsError()) {
            log.debug(1, "Error in sending File %s with error '%s'", privateInput.c_str(), errorMessage(err));
            return -3;
        }
        log.debug(3, "Finished sending file %s for fetchindexinfo", privateInput.c_str());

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

        // The answer may land only as the temporary output, in the output's folder.
        transfer = std::make_unique<rysFilexferRequest>();
        transfer->word1 = 1;
        transfer->transferFlags = 1;
        copyName(transfer->remoteFolder, folderOf(tempOutput.empty() ? outputFile : tempOutput));
        copyName(transfer->fileName, nameOf(tempOutput));
        err = session.PutFileResponse(false, *transfer, nullptr, -1);
        if (err.IsError()) {
            log.debug(1, "Error in receiving File %s with error '%s'", outputFile.c_str(), errorMessage(err));
            return -3;
        }
        inStep.answered();
        log.debug(3, "renaming output file [%s] to [%s]", tempOutput.c_str(), outputFile.c_str());
        if (!outputFile.empty() && ::rename(tempOutput.c_str(), outputFile.c_str()) != 0) {
            log.debug(1, "failed to rename output file from [%s] to [%s], error [%d]", tempOutput.c_str(),
                      outputFile.c_str(), errno);
            return -4;
        }
        return 0;
    }();

    log.debug(3, "renaming input file to original - [%s] to [%s]", privateInput.c_str(), inputFile.c_str());
    if (::rename(privateInput.c_str(), inputFile.c_str()) != 0) {
        log.debug(1, "failed to rename input file from [%s] to [%s], error [%d]", privateInput.c_str(),
                  inputFile.c_str(), errno);
        return result;
    }
    if (result == 0) log.debug(1, "successfully received the output file %s ", outputFile.c_str());
    return result;
}
