// The look-ups of a session: the request builders, the receive loop they share
// (lookupLowLevel) and the default result sink.
#include "remoteIndexOps/FetchIndexInfo.h"

#include "config/RYPlatformInfo.h"
#include "net/ReplyGuard.h"
#include "remoteIndexOps/LookupReplyDecoder.h"
#include "remoteIndexOps/RemoteIndexLibrary.h"
#include "site/RYJobClient.h"
#include "xml/Common.h"

#include <algorithm>
#include <memory>

namespace {

const char* const kReceiveKey = "nFIINFORECVOBJTIMEOUTSEC";
// How long the completion report may wait for the job manager, in milliseconds.
const int kFinishedWorkWaitMs = 120000;

// A look-up failure, raised inside the receive loop and turned into its code at its end.
struct LookupFailure {
    int code;
};

} // namespace

// Reduces each batch to its first item. With several batches the plain fields are those of the
// last batch, while metadata adds up: two batches whose first items hold 2 and 3 values leave the
// second item's path and 5 new values. The -1 for a missing target or an empty batch aborts the
// look-up, which then returns -4.
int FetchIndexInfoSendRes::function(FetchIndexInfoResp* batch) {
    ScopedLog log("FetchIndexInfoSendRes::function()");
    if (!res) {
        log.debug(1, "member variable 'res' is null, which is not allowed");
        return -1;
    }
    if (!batch || batch->items.empty()) {
        log.debug(1, "there is no result in the responseitem 'resp'");
        return -1;
    }
    if (batch->items.size() > 1) log.debug(3, "Got more than one response items..filling with the first one");
    const FInfoRespItem& first = batch->items.front();
    res->path = first.path;
    res->orbGridId = first.orbGridId;
    res->archGroupId = first.archGroupId;
    res->archFileId = first.archFileId;
    res->offset = first.offset;
    res->isValid = first.isValid;
    res->size = first.size;
    res->modTime = first.modTime;
    res->flags = first.flags;
    log.debug(3, "response item: path %s afile %lu offset %llu isValid %s", res->path.c_str(),
              (unsigned long)res->archFileId, (unsigned long long)res->offset, res->isValid ? "true" : "false");
    // Appending means that an item reused for a second look-up still holds the metadata of the
    // first; a caller who wants only the new values clears the list beforehand.
    res->metadata.insert(res->metadata.end(), first.metadata.begin(), first.metadata.end());
    return 0;
}

// Starts a request by moving the pending look-up bits into field 3. Bits must therefore be set
// before this call, and a second request built without setting them again carries 0.
Indexing::FetchIndexInfoLookupReq FetchIndexInfo::newRequest(unsigned long long jobId) {
    Indexing::FetchIndexInfoLookupReq request;
    request.setint64(3, lookupFlags);
    request.setint64(4, (long long)jobId);
    // The bits belong to this request alone, whether or not it goes out: a failed one does
    // not hand them to the session's next look-up.
    lookupFlags = 0;
    return request;
}

// Appends one entry to list 1, so repeated calls build up a request of many paths in the caller's
// order. The log may be null, which the single-path look-ups use because they have already logged
// the path.
void FetchIndexInfo::addPath(Indexing::FetchIndexInfoLookupReq& request, const std::string& path, TDebuggable* log) {
    if (log) log->debug(3, "Path:%s", path.c_str());
    Indexing::FilePath& entry = request.getlist<Indexing::FilePath>(1, true)->emplace_back();
    entry.setstring(1, path);
}

void FetchIndexInfo::addMetadata(Indexing::FetchIndexInfoLookupReq& request, const MetaData& value, TDebuggable* log) {
    if (log) log->debug(3, "MetaData Type:%lu Value:%s", (unsigned long)value.type, value.value.c_str());
    Indexing::MetaData& entry = request.getlist<Indexing::MetaData>(2, true)->emplace_back();
    entry.setint64(1, value.type);
    entry.setstring(2, value.value);
}

// Runs the whole exchange for a prepared request: check the session, send, then receive until the
// last batch, a failure or a quit. The lock is held throughout, sink calls included, so a slow
// sink holds up other threads' look-ups on this session.
int FetchIndexInfo::lookupLowLevel(Indexing::FetchIndexInfoLookupReq& request, FetchIndexInfoSendRes* sink) {
    RyCriticalSectionLock held(&lock);
    ScopedLog log("FetchIndexInfo::lookupLowLevel()");
    log.debug(3, "lookup flags %lu", (unsigned long)request.getint64(3));
    if (initFlags & WebDB) log.debug(1, "WARNING: WebDB is not supported on Unix. Ignore flag.");

    // The job-control client is made once per look-up, when its quit flag is first asked: the
    // read of stray acknowledgements before the request asks it too.
    bool jobControl = !(initFlags & NoJobControl);
    RYJobCtrlClient jobCtrl(0);
    long long jobId = log.ev().getJobId();
    int jobCtrlState = 0;   // 0 not made yet, 1 ready, -1 failed
    // Makes the client on first use and remembers the outcome. A failed Init stays at -1 and is
    // not tried again within this look-up.
    auto jobCtrlReady = [&] {
        if (jobCtrlState == 0) {
            RYPI_CommClient client(RYPI_Focus::getFocus());
            char host[1024] = {};
            client.getHelmhostHostName(host, sizeof host);
            jobCtrlState =
                jobCtrl.Init(jobId, host, 7, 4, true, false, nullptr, EvDebug::getClientName().c_str(), false) ? 1
                                                                                                                 : -1;
        }
        return jobCtrlState == 1;
    };
    // Without a job id there is no quit flag to ask for, yet job control stays on: the client is
    // still made below and completion is still reported.
    bool quitChecks = jobControl && jobId != 0;
    bool quitBeforeRequest = false;
    // A client that cannot be made counts as no quit, so the connection check carries on and the
    // failure is reported after the send. The answer is also kept in quitBeforeRequest, because
    // checkConnection can return -4 for other reasons too.
    auto quitAsked = [&] {
        quitBeforeRequest = jobCtrlReady() && jobCtrl.checkQuitFlag() != 0;
        return quitBeforeRequest;
    };

    int rc = quitChecks ? checkConnection(quitAsked) : checkConnection();
    // Tested before rc, since a quit also makes rc non-zero but owes the job manager a completion
    // report. The client is known to be ready here, as only a ready client can set this flag.
    if (quitBeforeRequest) {
        log.debug(3, "Job status is not running. The lookup request is not sent");
        jobCtrl.finishedWorkWithoutExit(kFinishedWorkWaitMs);
        return -4;
    }
    if (rc != 0) {
        log.debug(1, "Fail over in the connection with the SN.");
        return rc;
    }
    // Read before the wait is started below, so a changed setting already applies to this look-up.
    setTimeout(kReceiveKey);
    // A look-up that ends before its last batch (the sink's abort, a quit, no job control, a
    // wait that ran out, a reply of another class) leaves the rest of its replies on the
    // session: the session is dropped then, and the next look-up's checkConnection opens it again.
    ReplyGuard inStep(&session, "look-up ended before its last batch");
    COzError err = session.SendXMLMessage(&request, 0, -1);
    if (err.IsError()) {
        log.debug(1, "ERROR - sendObject() failed for FetchIndexInfoLookupReq with error '%s'", errorMessage(err));
        return -3;
    }
    // The reply wait starts once the request is out: a media server that reads a long request
    // slowly, but keeps reading, has the whole wait left to answer it.
    acks_.startRequest(receiveObjectTimeoutSeconds);
    log.debug(3, "FetchIndexInfoLookupReq has sent to the spoolNode %s.", spoolNodeName.c_str());

    // When no quit question came up earlier, this is where the client is first made. The request
    // is already out by now, so leaving here also drops the session through the guard.
    if (jobControl && !jobCtrlReady()) {
        log.debug(1, "Failed to initialize the jobControl object");
        return -4;
    }
    // Decided by the session's init flags, not by the bits of this request.
    bool withMetadata = (initFlags & WithMetadata) != 0;

    int result = 0;
    try {
        for (;;) {
            // Each reply is awaited for what is left of the reply wait (LookupAckBound.h): every
            // message, batch or acknowledgement, starts it again; the count of acknowledgements
            // ends a peer that only acknowledges.
            std::unique_ptr<KZMessageBase> reply;
            // Starts as true so that a wait with less than one second left, where nothing is
            // received at all, ends as a time-out.
            bool ranOut = true;
            auto receive = [&](int seconds) {
                unsigned long tag = 0;
                KZMessageBase* received = nullptr;
                bool aborted = false;
                COzError e = session.ReceiveXMLMessage(&tag, &received, nullptr, 0, seconds, &aborted);
                // Takes ownership before the error test, so a message handed over together with an
                // error is still freed.
                reply.reset(received);
                // An aborted receive means the time ran out, not that the session failed. It must
                // not throw, because with quit checks on it merely ends one slice.
                if (e.IsError() && !aborted) {
                    log.debug(1, "Failed to receive XML object with error '%s'", errorMessage(e));
                    throw LookupFailure{-3};
                }
                ranOut = aborted;
            };
            if (quitChecks) {
                // Splits the wait so that a quit is noticed within about a minute. With 130
                // seconds left and no message, the receives last 60, 60 and 10 seconds, and the
                // quit flag is asked before each. The rest is read anew from acks_ rather than
                // subtracted, so time spent on the quit check counts too.
                for (int left = acks_.leftSec(); left >= 1;) {
                    if (jobCtrl.checkQuitFlag() != 0) {
                        log.debug(3, "Job status is not running. Sending End request to SN");
                        // No reply to the end request is read. The throw leaves the guard
                        // unanswered, so the session is dropped and whatever still arrives cannot
                        // be mistaken for the next look-up's reply.
                        end();
                        throw LookupFailure{-4};
                    }
                    receive(std::min(left, kQuitCheckSliceSec));
                    if (!ranOut) break;
                    left = acks_.leftSec();
                    if (left > 0) log.debug(3, "Still waiting for the response. %d seconds left.", left);
                }
            } else if (acks_.leftSec() >= 1) {
                receive(acks_.leftSec());
            }
            if (ranOut)
                log.debug(1, "no response received from SN after %d seconds timeout", receiveObjectTimeoutSeconds);
            // Covers both a wait that ran out and a receive that succeeded without bringing a
            // message; either way the result is -3.
            if (!reply) {
                log.debug(1, "ERROR - receiveObject() received unexpected(NULL) message");
                throw LookupFailure{-3};
            }

            if (reply->getTagID() == Indexing::Tag_FetchIndexInfoResp) {
                log.debug(3, "Got the response msg Indexing::FetchIndexInfoResp");
                // Lives for one pass of the loop, so a sink must copy what it wants to keep beyond
                // its call.
                FetchIndexInfoResp batch;
                const KZObjectList* items = reply->findobjectlist(1);
                if (items && !items->empty()) {
                    for (size_t i = 0; i < items->size(); ++i) {
                        batch.items.emplace_back();
                        FInfoRespItem& item = batch.items.back();
                        // A decoding failure is only logged: the item stays in the batch and
                        // reaches the sink with whatever was filled in.
                        if (!decodeLookupItem(items->at(i), withMetadata, item))
                            log.debug(1, "fillBuffer: failed to get metadata information from xml subsystem");
                        log.debug(3,
                                  "Item name [%s] Orbgrid [%lu] ArchGroup [%lu] ArchFile [%lu] Offset [%llu] Size "
                                  "[%llu] ModTime [%lu] IsValid [%s]",
                                  item.path.c_str(), (unsigned long)item.orbGridId, (unsigned long)item.archGroupId,
                                  (unsigned long)item.archFileId, (unsigned long long)item.offset,
                                  (unsigned long long)item.size, (unsigned long)item.modTime,
                                  item.isValid ? "True" : "False");
                        for (const MetaData& m : item.metadata)
                            log.debug(3, "Metadata Type:%lu Value:%s", (unsigned long)m.type, m.value.c_str());
                    }
                    log.debug(3, "Finished preparing the output FetchIndexInfoResp and calling the output class "
                                 "named function");
                    // The sink's own negative code is not passed on; the caller sees -4. Zero and
                    // positive values let the look-up continue.
                    if (sink->function(&batch) < 0) {
                        log.debug(1, "Failed to send result");
                        throw LookupFailure{-4};
                    }
                } else {
                    // Not a failure: a look-up that finds nothing returns 0 without calling the
                    // sink, so callers must judge by what the sink received, not by the result.
                    log.debug(3, "There is no result in the response message");
                }
                batch.isLast = isLastLookupBatch(*reply);
                // Tested for empty batches as well, since the closing batch may hold no items.
                if (batch.isLast) {
                    inStep.answered();
                    log.debug(3, "End of the response for the current lookup request");
                    break;
                }
                acks_.restartWait(receiveObjectTimeoutSeconds);
            } else if (reply->getTagID() == Common::Tag_Ack) {
                uint32_t code = 0;
                std::string text;
                readAck(*reply, code, text);
                log.debug(code ? 1 : 3, "FetchIndexInfoLookupReq %s : errorCode=%u, error='%s'",
                          code ? "FAILED" : "Finished successfully", code, text.c_str());
                // A non-zero code ends the exchange in order, so the guard is released and the
                // session stays open for the next look-up. Code 0 only confirms the request, and
                // the batches are still awaited.
                if (code != 0) {
                    inStep.answered();   // the media server's last word on the request
                    throw LookupFailure{-1};
                }
                if (!acks_.take()) {
                    log.debug(1, "%d acknowledgements of the lookup request, or one after the %d-second wait: "
                                 "the session is out of step", acks_.taken(), receiveObjectTimeoutSeconds);
                    session.DropOutOfStep("acknowledgements of a look-up past their bound");
                    throw LookupFailure{-3};
                }
                log.debug(3, "Got the acknowledgement for the lookup request");
                acks_.restartWait(receiveObjectTimeoutSeconds);
            } else {
                log.debug(1, "Received Unexpected message");
                throw LookupFailure{-3};
            }
        }
    } catch (const LookupFailure& failure) {
        result = failure.code;
    }
    if (jobControl) jobCtrl.finishedWorkWithoutExit(kFinishedWorkWaitMs);
    return result;
}

int FetchIndexInfo::lookup(const std::vector<std::string>& paths, FetchIndexInfoSendRes& sink) {
    // The second argument only fixes the iterator type; lookupByPath sets the cursor to the
    // beginning itself.
    return lookupByPath(paths, paths.begin(), sink);
}

int FetchIndexInfo::lookup(const std::list<std::string>& paths, FetchIndexInfoSendRes* sink) {
    if (!sink) {
        ScopedLog("FetchIndexInfo::lookup()").debug(1, "fiSendRes Can't be null");
        return -2;
    }
    return lookupByPath(paths, paths.begin(), *sink);
}

int FetchIndexInfo::lookup(const std::vector<MetaData>& values, FetchIndexInfoSendRes& sink) {
    return lookupByMetadata(values, values.begin(), sink);
}

int FetchIndexInfo::lookup(const std::list<MetaData>& values, FetchIndexInfoSendRes* sink) {
    if (!sink) {
        ScopedLog("FetchIndexInfo::lookup()").debug(1, "fiSendRes Can't be null");
        return -2;
    }
    return lookupByMetadata(values, values.begin(), *sink);
}

// Unlike the other path look-ups, which send job id 0, this one names a job in field 4 of the
// request.
int FetchIndexInfo::lookupByJobAndPath(unsigned long long jobId, std::string path, FetchIndexInfoSendRes& sink) {
    ScopedLog log("FetchIndexInfo::lookupByPath()");
    Indexing::FetchIndexInfoLookupReq request = newRequest(jobId);
    addPath(request, path, &log);
    return lookupLowLevel(request, &sink);
}

int FetchIndexInfo::lookupStubsNotInImage(FetchIndexInfoSendRes* sink) {
    ScopedLog log("FetchIndexInfo::lookupStubsNotInImage()");
    if (!sink) {
        log.debug(1, "fiSendRes can't be null");
        return -2;
    }
    // Replaces bits set earlier through setLookupFlags instead of adding to them. It stands after
    // the null check, so a refused call leaves those bits alone.
    lookupFlags = kLookupStubsNotInImage;
    // The request carries one default entry, type 0 with an empty value; the look-up bit states
    // what is wanted.
    std::list<MetaData> one(1);
    return lookupByMetadata(one, one.cbegin(), *sink);
}

int FetchIndexInfo::lookupExtentSizes(const std::string& path, FetchIndexInfoSendRes* sink) {
    ScopedLog log("FetchIndexInfo::lookupExtentSizes()");
    if (!sink) {
        log.debug(1, "fiSendRes can't be null");
        return -2;
    }
    // Must come before lookupByPath, which builds the request and uses up the bits. Earlier bits
    // are replaced here too.
    lookupFlags = kLookupExtentSizes;
    std::vector<std::string> one(1, path);
    return lookupByPath(one, one.cbegin(), *sink);
}

int FetchIndexInfo::lookup(const std::string& path, FInfoRespItem& item) {
    ScopedLog log("FetchIndexInfo::lookup()");
    log.debug(3, "input path %s", path.c_str());
    Indexing::FetchIndexInfoLookupReq request = newRequest(0);
    addPath(request, path, nullptr);
    // The sink can be a local, because lookupLowLevel returns only after its last call to it. If
    // several batches hold items, the last one decides the plain fields.
    FetchIndexInfoSendRes sink(&item);
    return lookupLowLevel(request, &sink);
}

int FetchIndexInfo::lookup(const std::string& path, FInfoRespItem& item, std::string requestText21) {
    ScopedLog log("FetchIndexInfo::lookup()");
    log.debug(3, "input path %s", path.c_str());
    Indexing::FetchIndexInfoLookupReq request = newRequest(0);
    addPath(request, path, nullptr);
    // Apart from this extra text the request equals that of the shorter overload.
    request.setstring(21, requestText21);
    FetchIndexInfoSendRes sink(&item);
    return lookupLowLevel(request, &sink);
}

int FetchIndexInfo::lookup(const MetaData& value, FInfoRespItem& item) {
    ScopedLog log("FetchIndexInfo::lookup()");
    log.debug(3, "input is metadata, type:%lu value:%s", (unsigned long)value.type, value.value.c_str());
    Indexing::FetchIndexInfoLookupReq request = newRequest(0);
    addMetadata(request, value, nullptr);
    FetchIndexInfoSendRes sink(&item);
    return lookupLowLevel(request, &sink);
}
