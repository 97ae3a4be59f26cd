// Remote index sessions: one conversation with a media server's remote index library. The
// session attaches, sends an init request, waits for its Common::Ack, may send buffers, and
// ends with an end request and its acknowledgement.
//
// TurboSynthFullGUIDs streams the GUIDs of a synthetic full to the media server's index in
// buffers of 32 (a buffer goes out when the 33rd GUID arrives; flush or end sends the rest)
// and learns the index time stamp from the init acknowledgement. CheckIndexImageMode asks how
// the index image of a backup is kept. An object serves one session on one thread; results are
// 0 or -1 (check also 1 and -2), with the reason in the log.
#pragma once

#include "icommon/TDebuggable.h"
#include "net/CRyNetwork.h"
#include "xml/Indexing.h"

#include <cstdint>
#include <memory>
#include <string>

class RemoteIndexBase : public TDebuggable {
public:
    // The acknowledgement code and text before any acknowledgement was read.
    static constexpr uint32_t kNoAckCode = 777777;
    static constexpr const char* kNoAckText = "**NotSet**";
    // Seconds an acknowledgement is awaited.
    static constexpr int kAckWaitSec = 300;

    RemoteIndexBase();
    // Runs end() with this class's flush, then closes the session.
    ~RemoteIndexBase() override;

    // Attaches to the remote index library of the media server (client or mangled name) and
    // sends the request with the server's client name in its base part; 0 when acknowledged.
    int connect(Indexing::RemoteIndexBaseInitReq& request, std::string spoolNodeName);
    // Reads one acknowledgement into the code and text; `what` names the step in the log.
    int receiveAck(const char* what);
    int sendBuffer(Indexing::RemoteIndexBaseBuffer& buffer, bool waitForAck);
    virtual int flush();
    // flush(), then the end request once (when wanted) and its acknowledgement.
    int end();

    uint32_t getAckCode() const { return ackCode; }
    const std::string& getAckText() const { return ackText; }

protected:
    // Sends one message on the session; the seam through which tests watch what goes out.
    virtual COzError transmit(KZMessageBase& message);
    // Before a buffer or the end goes out no acknowledgement is due: a session with something
    // unread on it (an acknowledgement sent twice) or one the media server ended is out of step,
    // is dropped, and the request is not sent (logged with `what`).
    bool inStepForRequest(const char* what);
    // Fills the backup's fields of an init request, logs them as `step`, and connects.
    int connectForBackup(Indexing::RemoteIndexBaseInitReq& request, const std::string& spoolNodeName, const char* step,
                         unsigned orbGridId, unsigned appId, unsigned cacheType, unsigned appType, uint64_t jobId);

    std::string spoolNodeName;
    std::unique_ptr<CRyNetwork> session;
    bool endSent;
    bool sendEndRequest;
    bool ignoreCode;
    uint32_t ackCode;
    std::string ackText;
};

class TurboSynthFullGUIDs : public RemoteIndexBase {
public:
    static constexpr int kDefaultCapacity = 32;
    // Longest GUID line read from a file, with its end.
    static constexpr unsigned long kLineBuffer = 1025;

    TurboSynthFullGUIDs();
    // Sends what is buffered, then the end request (unlike the base class's end at destruction).
    ~TurboSynthFullGUIDs() override;

    int init(std::string spoolNodeName, unsigned orbGridId, unsigned appId, unsigned cacheType, unsigned appType,
             uint64_t jobId);
    int sendGuid(std::string guid);
    // One GUID a line.
    int sendGuidsFromFile(const char* path);
    int flush() override;

    uint32_t getIndexTimeStamp() const { return indexTimeStamp; }
    size_t bufferedGuids() const;

protected:
    Indexing::TurboSynthFullBuffer buffer;
    int32_t bufferCapacity;
    uint32_t indexTimeStamp;

private:
    std::vector<std::string>* guids;   // field 1 of the buffer
};

class CheckIndexImageMode : public RemoteIndexBase {
public:
    // Acknowledgement codes of the image modes.
    static constexpr uint32_t kFullImage = 12345;
    static constexpr uint32_t kIncrementalImage = 54321;
    static constexpr uint32_t kPageCacheImage = 23456;
    static constexpr uint32_t kNotBackedUp = 65432;

    CheckIndexImageMode();

    // 0 full or page-cache image, 1 incremental, -2 not backed up, -1 failure; timeStamp gets
    // the image's time stamp when the acknowledgement carries one.
    int check(std::string spoolNodeName, unsigned orbGridId, unsigned appId, unsigned appType, uint64_t jobId,
              unsigned cacheType, unsigned& timeStamp);
};
