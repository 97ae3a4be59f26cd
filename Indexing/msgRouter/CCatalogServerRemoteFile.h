// A file-like handle on a file that the router's peer keeps on the target machine. Every
// operation is one Indexing::CatalogServerRemoteFileReq through a message router and one reply
// awaited on the calling thread (60 s); writes are gathered in a 32 KB buffer and sent in
// buffer-sized requests, acknowledged when the switch is on or the write is forced. The
// message format is described in msgRouter/CatalogFileWire.h.
//
// Failure values: false, -1, all 64 bits set (tell, size), all 32 bits set (read); the last
// error keeps the code of the last failed reply. A file whose init settled no router fails
// every operation. Bytes still buffered go out before close (and so before the destructor's
// close); when they cannot be delivered, close fails and the file stays open.
//
// Unacknowledged writes belong to the session that carried them: until a reply on that session
// shows that the peer has read past them, the file knows that session. When it is gone (dropped
// or replaced) at the next request, that call fails and the file is lost: not open, its
// buffered bytes dropped, every call failing (close too) until the caller opens it again and
// writes anew. So close never reports success for bytes the peer may not hold. The handle of a
// lost file may still be open at the peer: the next close, open or the destructor closes it
// there (on whatever session is live, the answer awaited and ignored; a Close that cannot go
// out, with no live session, is tried again at the next of them), so lost files do not leave
// open handles behind.
//
// Each request carries a number unique in the process. A reply that carries another number (a
// reply that came after its wait ran out, or came twice) never answers a later request: it is
// dropped and the wait goes on. A reply without a number answers the request awaited: a peer
// that does not number its replies is served, and its late replies are kept from later
// requests by the router, which gives up the key of a wait that ran out.
//
// One object is used by one thread at a time; objects on different threads may share a router.
#pragma once

#include "msgRouter/CatalogFileWire.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CXmlMsgRouter;
class KZMessageBase;
class TDebuggable;

class CCatalogServerRemoteFile {
public:
    enum RemoteFileOperation {
        Open = catalogwire::kOpen,
        Close = catalogwire::kClose,
        Flush = catalogwire::kFlush,
        Seek = catalogwire::kSeek,
        Tell = catalogwire::kTell,
        Size = catalogwire::kSize,
        Write = catalogwire::kWrite,
        Read = catalogwire::kRead,
    };
    static constexpr unsigned int kBufferSize = 32768;
    static constexpr int kReplyTimeoutMs = 60000;

    // The process-wide router for this machine.
    CCatalogServerRemoteFile();
    explicit CCatalogServerRemoteFile(CXmlMsgRouter* router);
    // Closes an open file (sending the buffered bytes first).
    ~CCatalogServerRemoteFile();
    CCatalogServerRemoteFile(const CCatalogServerRemoteFile&) = delete;
    CCatalogServerRemoteFile& operator=(const CCatalogServerRemoteFile&) = delete;

    // Makes the buffer and settles the router (null: the process-wide router for this
    // machine); true when a router was settled.
    bool init(CXmlMsgRouter* router);

    bool open(const std::string& name, int mode);
    bool close();
    bool flush();
    // origin: 0 from the start, 1 from the position, 2 from the end (as the peer reads it).
    bool seek(unsigned long long offset, int origin);
    unsigned long long tell();
    unsigned long long size();
    // 0, or the last acknowledged byte count, or -1.
    int write(const void* data, unsigned int length, bool force);
    // The bytes read into data (at most length), or all 32 bits set.
    unsigned int read(void* data, unsigned int length);

    bool getAckRequiredForWrite() const { return ackRequired_; }
    void setAckRequiredForWrite(bool on) { ackRequired_ = on; }

    bool isOpen() const { return handle_ != 0; }
    // The session that carried unacknowledged writes went while they were unconfirmed.
    bool isLost() const { return lost_; }
    int getLastError() const { return lastError_; }
    unsigned int bufferedBytes() const { return fill_; }

    // Internal steps, named as the product's other programs know them.
    bool doSendCommand(TDebuggable* log, RemoteFileOperation op, unsigned long long handle, long long first,
                       long long second);
    bool doSendCommand(TDebuggable* log, RemoteFileOperation op, const std::string& name, long long first,
                       long long second);
    int receiveResponse(TDebuggable* log, unsigned long long& value);
    bool doPreCommand(TDebuggable* log);

private:
    // What a request carries beyond fields 1 to 8.
    struct Payload {
        const uint8_t* data = nullptr;
        unsigned int size = 0;
        long long readLength = -1;
        long long seekOffset = -1;
        int seekOrigin = 0;
    };
    bool sendRequest(TDebuggable* log, RemoteFileOperation op, unsigned long long handle, const std::string& name,
                     long long first, long long second, const Payload& payload);
    // receiveResponse that also hands out the reply (for read).
    int receiveReply(TDebuggable* log, unsigned long long& value, std::unique_ptr<KZMessageBase>* keep);
    // Sends the waiting bytes in one write request; `ack` asks for and awaits its count.
    bool sendBuffer(TDebuggable* log, bool ack, unsigned long long* acknowledged);
    bool usable(TDebuggable& log);
    // The file's unacknowledged writes went with their session: fails the file (see above).
    void lose(TDebuggable* log);
    // Closes a lost file's handle at the peer; the outcome does not change the file's state.
    void releaseLostHandle(TDebuggable* log);

    std::unique_ptr<uint8_t[]> buffer_;
    unsigned int bufferSize_ = kBufferSize;
    unsigned int fill_ = 0;
    unsigned long long handle_ = 0;
    std::string fileName_;
    CXmlMsgRouter* router_ = nullptr;
    int lastError_ = 0;
    bool ackRequired_ = false;
    // The number of the last request sent; only its reply answers it.
    unsigned long long requestNumber_ = 0;
    // The router session the last request went out on, and the one that carries unacknowledged
    // writes not yet confirmed by a reply (0: none).
    uint64_t sentOn_ = 0;
    uint64_t unacknowledgedOn_ = 0;
    bool lost_ = false;
    // The peer's handles of lost files whose Close has not gone out yet.
    std::vector<unsigned long long> lostHandles_;
};

// Copies the bytes of a read reply (field 8) into buffer: they must number exactly `value`,
// no more than `asked`, and fit `bufferSize`. 0 with the count in copied, or -1 (nothing
// copied) for a damaged reply.
int decodeCatalogReadReply(const KZMessageBase& reply, unsigned long long value, unsigned int asked, void* buffer,
                           unsigned int bufferSize, unsigned int& copied);
