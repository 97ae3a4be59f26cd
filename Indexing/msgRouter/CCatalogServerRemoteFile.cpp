/*
 * Gives access to a file that a peer holds: each operation becomes a numbered request sent through
 * the message router, and its reply is awaited unless it is a write sent without acknowledgement.
 * Written bytes gather in a local buffer, which the next operation delivers before its own
 * request, so the peer sees everything in call order. Unacknowledged writes are tied to the
 * session that carried them. When that session is gone the file counts as lost and has to be
 * opened again, while its old handle is kept aside to be closed at a later open or close.
 */
#include "msgRouter/CCatalogServerRemoteFile.h"

#include "icommon/TDebuggable.h"
#include "msgRouter/CXmlMsgRouter.h"
#include "xml/Indexing.h"
#include "xml/WireCode.h"

#include "base/RyClock.h"
#include "base/RyThread.h"

#include <algorithm>
#include <atomic>
#include <cstring>

using namespace catalogwire;

namespace {

// The failure results of tell() and size(), and below of read(), where 0 would be a valid
// position, size or count.
constexpr unsigned long long kAllBits64 = ~0ull;
constexpr unsigned int kAllBits32 = ~0u;

// Request numbers are unique in the process: objects on one thread share its reply queue.
std::atomic<unsigned long long> lastRequestNumber{0};

struct OpLog : TDebuggable {
    explicit OpLog(const char* prefix) { setDebugPrefix(prefix); }
};

} // namespace

// Copies only when the carried bytes match the announced count and fit both the length asked for
// and the buffer. With 10 bytes announced and carried but 8 asked, it returns -1, copies nothing
// and leaves copied at 0. An empty reply succeeds even with a null buffer.
int decodeCatalogReadReply(const KZMessageBase& reply, unsigned long long value, unsigned int asked, void* buffer,
                           unsigned int bufferSize, unsigned int& copied) {
    copied = 0;
    const std::string& bytes = reply.getstring(kRespReadData);
    if (bytes.size() != value || bytes.size() > asked || bytes.size() > bufferSize || (!buffer && !bytes.empty()))
        return -1;
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    copied = static_cast<unsigned int>(bytes.size());
    return 0;
}

CCatalogServerRemoteFile::CCatalogServerRemoteFile() { init(nullptr); }

CCatalogServerRemoteFile::CCatalogServerRemoteFile(CXmlMsgRouter* router) { init(router); }

// Closing delivers waiting bytes and awaits replies, so destruction can block. Its result is
// dropped here; a caller that must know whether the bytes arrived calls close() first.
CCatalogServerRemoteFile::~CCatalogServerRemoteFile() {
    if (isOpen() || !lostHandles_.empty()) close();
}

// Without a router from the caller, the shared communication router is brought up and used. If
// that fails too, router_ stays null and usable() refuses each operation. The handle is zeroed
// without a word to the peer, so this suits only an object with no open file.
bool CCatalogServerRemoteFile::init(CXmlMsgRouter* router) {
    buffer_.reset(new uint8_t[kBufferSize]);
    bufferSize_ = kBufferSize;
    fill_ = 0;
    handle_ = 0;
    ackRequired_ = false;
    if (!router && CXmlMsgRouter::initializeCommunicationRouter(nullptr)) router = CXmlMsgRouter::getCommunicationRouter();
    router_ = router;
    return router_ != nullptr;
}

bool CCatalogServerRemoteFile::usable(TDebuggable& log) {
    if (router_) return true;
    log.debug(1, "No message router for the remote file '%s'\n", fileName_.c_str());
    lastError_ = -1;
    return false;
}

// The one way out for requests, so no operation can skip the check for lost writes. That check
// runs before the send, to keep requests from a peer that may lack earlier bytes, and again after
// it, because the session can change during the send. On false, a file that was lost has its
// handle cleared, while a plain send failure leaves handle and buffer as they were.
bool CCatalogServerRemoteFile::sendRequest(TDebuggable* log, RemoteFileOperation op, unsigned long long handle,
                                           const std::string& name, long long first, long long second,
                                           const Payload& payload) {
    Indexing::CatalogServerRemoteFileReq request;
    request.setint64(kReqOperation, op);
    request.setint64(kReqHandle, static_cast<long long>(handle));
    request.setstring(kReqFileName, name);
    request.setint64(kReqFirstArgument, first);
    request.setint64(kReqSecondArgument, second);
    if (payload.data) request.setstring(kReqWriteData, std::string(reinterpret_cast<const char*>(payload.data), payload.size));
    // A negative length or offset marks a field the operation does not use, and it is left out of
    // the request. A length of 0 is still sent.
    if (payload.readLength >= 0) request.setint64(kReqReadLength, payload.readLength);
    if (payload.seekOffset >= 0) {
        request.setint64(kReqSeekOffset, payload.seekOffset);
        request.setint64(kReqSeekOrigin, payload.seekOrigin);
    }
    // A failed send uses up its number too. Gaps do no harm, since replies are compared only for
    // equality.
    requestNumber_ = ++lastRequestNumber;
    request.setint64(kReqRequestNumber, static_cast<long long>(requestNumber_));
    if (unacknowledgedOn_ && !router_->sessionHolds(unacknowledgedOn_)) {
        lose(log);
        return false;
    }
    int result = router_->sendObjectOn(&request, true, sentOn_);
    if (result != 0) {
        log->debug(1, "Failed to send request to open remote file '%s' with errorcode=%d\n", fileName_.c_str(), result);
        return false;
    }
    if (unacknowledgedOn_ && sentOn_ != unacknowledgedOn_) {   // the session went meanwhile
        // The request has already gone out on the other session. A numbered answer to it is
        // dropped by receiveReply() later, when requestNumber_ has moved on.
        lose(log);
        return false;
    }
    // For a Write, first is the acknowledgement flag. With 0 no reply is awaited, so the session
    // is remembered until a later reply on it shows that the peer has read the bytes.
    if (op == Write && first == 0) unacknowledgedOn_ = sentOn_;
    return true;
}

// Bytes still in the buffer are discarded, because they would follow a possible gap. The old
// handle is kept, since the peer may still have the file open under it. lost_ stays set until the
// next open(), which makes close() fail although no handle is left.
void CCatalogServerRemoteFile::lose(TDebuggable* log) {
    log->debug(1,
               "The session that carried unacknowledged writes to the remote file '%s' is gone; the peer may not "
               "hold them. The file must be opened and written again.\n",
               fileName_.c_str());
    lastError_ = -1;
    if (handle_) lostHandles_.push_back(handle_);
    handle_ = 0;
    fill_ = 0;
    unacknowledgedOn_ = 0;
    lost_ = true;
}

// Closes the handles of lost files on the peer. The earlier lastError_ is put back afterwards, so
// this cleanup does not hide the cause of a failure the caller has yet to read; only when the
// cleanup itself finds the current file lost does the new error stay.
void CCatalogServerRemoteFile::releaseLostHandle(TDebuggable* log) {
    if (lostHandles_.empty() || !router_) return;
    const int lastError = lastError_;
    const bool wasLost = lost_;
    while (!lostHandles_.empty()) {
        // A Close that could not go out (no live session) is tried again at the next chance.
        if (!doSendCommand(log, Close, lostHandles_.back(), 0, 0)) break;
        // Removed as soon as the Close has gone out, whatever the answer, so a handle the peer
        // rejects is not tried forever. A failed send must not reach this line: it may have
        // appended the current file's handle, and the last entry would then be the wrong one.
        lostHandles_.pop_back();
        unsigned long long ignored = 0;
        // The answer is awaited so that it cannot be taken for the answer of a later request.
        receiveResponse(log, ignored);
    }
    if (lost_ == wasLost) lastError_ = lastError;
}

// Addresses the file by handle, while the overload below addresses it by name. Open is the one
// operation that has no handle yet, so each overload refuses what belongs to the other.
bool CCatalogServerRemoteFile::doSendCommand(TDebuggable* log, RemoteFileOperation op, unsigned long long handle,
                                             long long first, long long second) {
    if (op == Open) {
        log->debug(1, "Unsupported cmd in doSendCommand\n");
        return false;
    }
    return sendRequest(log, op, handle, std::string(), first, second, Payload());
}

bool CCatalogServerRemoteFile::doSendCommand(TDebuggable* log, RemoteFileOperation op, const std::string& name,
                                             long long first, long long second) {
    if (op != Open) {
        log->debug(1, "Unsupported cmd in doSendCommand\n");
        return false;
    }
    return sendRequest(log, op, 0, name, first, second, Payload());
}

int CCatalogServerRemoteFile::receiveResponse(TDebuggable* log, unsigned long long& value) {
    return receiveReply(log, value, nullptr);
}

// Awaits the reply to the request sent last, on the same thread, since replies arrive in a queue
// per thread. Gives 0 with value set, -1 when the router delivers nothing, -2 for an object of
// another kind, or else the peer's error code. On failure value and keep are untouched.
int CCatalogServerRemoteFile::receiveReply(TDebuggable* log, unsigned long long& value,
                                           std::unique_ptr<KZMessageBase>* keep) {
    std::unique_ptr<KZMessageBase> reply;
    // The deadline is fixed once, so dropped replies cannot stretch the wait. If one arrives 3
    // seconds in, the next round gets kReplyTimeoutMs less those 3 seconds.
    const int64_t endMs = ryclock::nowMs() + kReplyTimeoutMs;
    for (;;) {
        // Once the time is up the router is still asked, for its shortest wait: only its own
        // wait gives up the key of an exchange that a dropped answer left under way, so that
        // the late answer never reaches this thread's next exchange.
        const int64_t leftMs = std::max<int64_t>(endMs - ryclock::nowMs(), 1);
        KZMessageBase* received = nullptr;
        if (router_->receiveObject(&received, true, int(leftMs), nullptr) != 0) {
            log->debug(1, "Failed to receive object within timeout\n");
            lastError_ = -1;
            return -1;
        }
        // Ownership is taken before any check, so a wrong or outdated object is freed as well.
        reply.reset(received);
        if (!reply || reply->getTagID() != Indexing::CatalogServerRemoteFileResp::Tag) {
            log->debug(1, "Unexpected object received\n");
            lastError_ = -2;
            return -2;
        }
        // A peer that does not number its replies answers this request (a late answer of such a
        // peer comes under a key the router has given up, and never reaches this wait).
        if (!reply->isset(kRespRequestNumber)) break;
        const unsigned long long answered = static_cast<unsigned long long>(reply->getint64(kRespRequestNumber));
        if (answered == requestNumber_) break;
        // An answer to an earlier request (late, or sent twice) never answers this one; the
        // exchange is still under way.
        log->debug(1, "Dropped a reply to request %llu while waiting for the reply to request %llu\n", answered,
                   requestNumber_);
        router_->stillAwaiting(RyThread::getCurrentThreadID());
    }
    // The peer answered on the session that carried the unacknowledged writes: it has read them.
    if (unacknowledgedOn_ == sentOn_) unacknowledgedOn_ = 0;
    // The code is 32-bit signed: a value beyond is no code (never its low half, which may be 0).
    int code = 0;
    if (!wirecode::read(*reply, kRespErrorCode, wirecode::Width::Signed32, code)) code = kMissingErrorCode;
    if (code == 0) {
        value = static_cast<unsigned long long>(reply->getint64(kRespValue));
        if (keep) *keep = std::move(reply);
        return 0;
    }
    std::string description = reply->isset(kRespErrorText) ? reply->getstring(kRespErrorText) : std::string();
    log->debug(1, "Error code indicates failure: errcode=%d, '%s'\n", code, description.c_str());
    lastError_ = code;
    return code;
}

// Sends the waiting bytes as one Write. On false, fill_ tells the cases apart: still above 0 means
// the bytes did not go out and keep waiting; 0 means that they went but the acknowledgement
// failed, or that the file was lost. acknowledged is set only when ack is asked for and arrives.
bool CCatalogServerRemoteFile::sendBuffer(TDebuggable* log, bool ack, unsigned long long* acknowledged) {
    Payload payload;
    payload.data = buffer_.get();
    payload.size = fill_;
    if (!sendRequest(log, Write, handle_, std::string(), ack ? 1 : 0, 0, payload)) return false;
    fill_ = 0;   // the bytes have gone out
    if (!ack) return true;
    unsigned long long value = 0;
    int result = receiveResponse(log, value);
    if (result != 0) {
        log->debug(1, "Failed receive ack for write remote file '%s' with errorcode=%d\n", fileName_.c_str(), result);
        return false;
    }
    *acknowledged = value;
    return true;
}

// Run by each operation on an open file before its own request. It always asks for an
// acknowledgement, and the count must match: 100 bytes waiting and 60 acknowledged is a failure.
bool CCatalogServerRemoteFile::doPreCommand(TDebuggable* log) {
    if (!isOpen()) {
        log->debug(1, lost_ ? "File is not open. Its unacknowledged writes were lost: open it again.\n"
                            : "File is not open. \n");
        return false;
    }
    if (fill_ == 0) return true;
    // Saved first, because sendBuffer() sets fill_ to 0 once the bytes are out.
    const unsigned int waiting = fill_;
    unsigned long long acknowledged = 0;
    if (!sendBuffer(log, true, &acknowledged) || acknowledged != waiting) {
        log->debug(1, "Failed to flush buffer (%d bytes) to the remote file '%s'\n", int(waiting), fileName_.c_str());
        return false;
    }
    return true;
}

bool CCatalogServerRemoteFile::open(const std::string& name, int mode) {
    OpLog log("CCatalogServerRemoteFile::open");
    if (!usable(log)) return false;
    if (isOpen()) {
        log.debug(1, "File is already open. Closing.\n");
        // A failed close stops the open, so the new file never replaces one whose bytes may not
        // have arrived.
        if (!close()) {
            log.debug(1, "Closing failed. Cannot open file.\n");
            return false;
        }
    }
    releaseLostHandle(&log);
    fileName_ = name;
    // From here the earlier loss is forgotten, even if this open fails; close() then returns true,
    // as for any file that is not open.
    lost_ = false;
    if (!doSendCommand(&log, Open, name, mode, 0)) return false;
    unsigned long long value = 0;
    int result = receiveResponse(&log, value);
    if (result != 0) {
        log.debug(1, "Failed receive ack for open remote file '%s' with errorcode=%d\n", fileName_.c_str(), result);
        return false;
    }
    handle_ = value;   // a handle of 0 leaves the file not open
    return true;
}

// Closing a file that is not open succeeds, unless it was lost.
bool CCatalogServerRemoteFile::close() {
    OpLog log("CCatalogServerRemoteFile::close");
    if (!usable(log)) return false;
    // Before the lost check: an open file whose unacknowledged writes went with their session
    // is lost by the first request it sends.
    releaseLostHandle(&log);
    if (lost_) {
        log.debug(1, "The remote file '%s' lost unacknowledged writes with their session; it is not closed with "
                     "success.\n",
                  fileName_.c_str());
        return false;
    }
    if (!isOpen()) return true;
    // Bytes a write accepted are delivered before the file is given up.
    if (!doPreCommand(&log)) return false;
    if (!doSendCommand(&log, Close, handle_, 0, 0)) return false;
    unsigned long long value = 0;
    int result = receiveResponse(&log, value);
    if (result != 0) {
        log.debug(1, "Failed receive ack for close remote file '%s' with errorcode=%d\n", fileName_.c_str(), result);
        return false;
    }
    // Cleared only after the peer has confirmed. After an earlier failure that did not lose the
    // file, it still counts as open and close() can be called again.
    handle_ = 0;
    return true;
}

bool CCatalogServerRemoteFile::flush() {
    OpLog log("CCatalogServerRemoteFile::flush");
    // Two steps: doPreCommand() moves local bytes to the peer, then Flush is sent even when
    // nothing was waiting here.
    if (!usable(log) || !doPreCommand(&log) || !doSendCommand(&log, Flush, handle_, 0, 0)) return false;
    unsigned long long value = 0;
    int result = receiveResponse(&log, value);
    if (result != 0) {
        log.debug(1, "Failed receive ack for flush remote file '%s' with errorcode=%d\n", fileName_.c_str(), result);
        return false;
    }
    return true;
}

bool CCatalogServerRemoteFile::seek(unsigned long long offset, int origin) {
    OpLog log("CCatalogServerRemoteFile::seek");
    // Waiting bytes belong at the old position, so they must reach the peer before it moves.
    if (!usable(log) || !doPreCommand(&log)) return false;
    Payload payload;
    payload.seekOffset = static_cast<long long>(offset);
    payload.seekOrigin = origin;
    if (!sendRequest(&log, Seek, handle_, std::string(), 0, 0, payload)) return false;
    unsigned long long value = 0;
    int result = receiveResponse(&log, value);
    if (result != 0) {
        log.debug(1, "Failed receive ack for seek remote file '%s' with errorcode=%d\n", fileName_.c_str(), result);
        return false;
    }
    return true;
}

unsigned long long CCatalogServerRemoteFile::tell() {
    OpLog log("CCatalogServerRemoteFile::tell");
    // Delivering the buffer first makes the answer include it: a peer at 1000 with 100 bytes
    // waiting here is at 1100 when asked.
    if (!usable(log) || !doPreCommand(&log) || !doSendCommand(&log, Tell, handle_, 0, 0)) return kAllBits64;
    unsigned long long value = 0;
    int result = receiveResponse(&log, value);
    if (result != 0) {
        log.debug(1, "Failed receive ack for tell remote file '%s' with errorcode=%d\n", fileName_.c_str(), result);
        return kAllBits64;
    }
    return value;
}

unsigned long long CCatalogServerRemoteFile::size() {
    OpLog log("CCatalogServerRemoteFile::size");
    // Waiting bytes may lengthen the file, so they go out before the size is asked for.
    if (!usable(log) || !doPreCommand(&log) || !doSendCommand(&log, Size, handle_, 0, 0)) return kAllBits64;
    unsigned long long value = 0;
    int result = receiveResponse(&log, value);
    if (result != 0) {
        log.debug(1, "Failed to get the size of remote file '%s' with errorcode=%d\n", fileName_.c_str(), result);
        return kAllBits64;
    }
    return value;
}

// Bytes left by an earlier call are delivered first, so each call starts with an empty buffer. A
// result of 0 is success without an acknowledgement: the bytes may still wait here or be on their
// way. -1 is failure.
int CCatalogServerRemoteFile::write(const void* data, unsigned int length, bool force) {
    OpLog log("CCatalogServerRemoteFile::write");
    if (!usable(log) || !doPreCommand(&log)) return -1;
    int result = 0;
    unsigned int taken = 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (taken < length) {
        // With an 8-byte buffer, a write of 20 runs in chunks of 8, 8 and 4. The first two fill
        // the buffer and are sent; the last 4 stay in it unless force is set.
        unsigned int chunk = std::min(bufferSize_ - fill_, length - taken);
        if (fill_ + chunk > bufferSize_) {
            log.debug(1, "impossible, but we are trying to overfill the buffer. Failing before damage is caused.\n");
            return -1;
        }
        if (taken + chunk > length) {
            log.debug(1, "impossible, but we are trying to underempty the buffer.  Failing before damage is caused.\n");
            return -1;
        }
        std::memcpy(buffer_.get() + fill_, bytes + taken, chunk);
        fill_ += chunk;
        taken += chunk;
        if (fill_ == bufferSize_ || force) {
            // A full buffer goes out in any case; only ackRequired_ or force makes the call wait
            // for the peer. Otherwise the session is noted in unacknowledgedOn_.
            const bool ack = ackRequired_ || force;
            unsigned long long acknowledged = 0;
            if (!sendBuffer(&log, ack, &acknowledged)) {
                if (fill_ || lost_) return -1;   // not sent: the bytes stay waiting, or the file is lost
                // The chunk has left but was not confirmed. If it was the last one, this value is
                // returned; if not, the count check below gives -1 as well.
                result = -1;
                break;
            }
            if (ack) result = static_cast<int>(static_cast<uint32_t>(acknowledged));
        }
    }
    if (taken != length) {
        log.debug(1, "impossible, but we are written %d instead of %d. Failing before damage is caused.\n", int(taken),
                  int(length));
        return -1;
    }
    return result;
}

unsigned int CCatalogServerRemoteFile::read(void* data, unsigned int length) {
    OpLog log("CCatalogServerRemoteFile::read");
    // Waiting writes go out first, so that the read can see them and starts behind them.
    if (!usable(log) || !doPreCommand(&log)) return kAllBits32;
    Payload payload;
    payload.readLength = length;
    if (!sendRequest(&log, Read, handle_, std::string(), 0, 0, payload)) return kAllBits32;
    unsigned long long value = 0;
    std::unique_ptr<KZMessageBase> reply;
    // The reply itself is kept because value carries only the byte count; the data is in the
    // message.
    int result = receiveReply(&log, value, &reply);
    if (result != 0) {
        log.debug(1, "Failed receive ack for read remote file '%s' with errorcode=%d\n", fileName_.c_str(), result);
        return kAllBits32;
    }
    unsigned int copied = 0;
    if (decodeCatalogReadReply(*reply, value, length, data, length, copied) != 0) {
        log.debug(1, "Damaged read reply for remote file '%s': %llu bytes announced, %zu carried, %u asked\n",
                  fileName_.c_str(), value, reply->getstring(kRespReadData).size(), length);
        // The peer reported success, so receiveReply() left lastError_ alone and the damage has to
        // be recorded here.
        lastError_ = -1;
        return kAllBits32;
    }
    // The decoder has checked that value equals the bytes copied and is at most length, so the
    // narrowing loses nothing. It may be less than was asked.
    return static_cast<unsigned int>(value);
}
