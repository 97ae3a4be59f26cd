// The messages of the update-index protocol (message class 0x0E00) as objects: each wraps a
// payload record that its caller owns and fills, knows its message id, its payload size and
// where the payload names the job, and whether an acknowledgment must be awaited.
//
// Results: send and receiveAck return 0 on success and 1 on failure. A message object lives on
// its caller's stack for one send; the payload must outlive the send. A session passed to send
// is used by no other thread until send (with its acknowledgment wait) returns.
#pragma once

#include "icommon/TDebuggable.h"
#include "net/records/UpdateIndexRecords.h"

#include <cstdint>
#include <string>

class CRyNetwork;

class UIMessage : public TDebuggable {
public:
    // The acknowledgment code while none has been received.
    static constexpr int kNoAck = -777777;
    // The acknowledgment wait: "nINDEXINGBUSYTIMEOUT" of "Ryd", read once per process.
    static constexpr int kDefaultAckTimeoutSec = 10800;
    static constexpr int kMinAckTimeoutSec = 300;
    // Room of the receive buffer of an acknowledgment wait.
    static constexpr size_t kAckBufferBytes = 65536;

    UIMessage(void* payload, uint64_t payloadSize);
    ~UIMessage() override;

    // Sends the message; the three acknowledged kinds then wait for their acknowledgment.
    virtual int send(CRyNetwork* session) = 0;
    // The job id that the payload names, 0 when it names none or there is no payload.
    virtual long long getJobId() = 0;
    virtual bool ackRequired() { return false; }
    virtual bool isInitialize() { return false; }
    // Waits for the acknowledgment of the message just sent; 0 when none is required or a good
    // one arrived. A heartbeat (0x0E000902) restarts the full wait.
    virtual int receiveAck(CRyNetwork* session, long long expectedJobId);
    // 0 for every message but the done message.
    virtual int isBackupDone() { return 0; }

    void setAck(int code) { ack = code; }
    int getAck() const { return ack; }
    std::string getIndexRestartPointXml() const { return restartPointXml; }

    // The acknowledgment wait in seconds as the process uses it (reads it on first use).
    static int ackTimeoutSec();
    // Forgets the wait read for the process, so that the next wait reads it again (tests).
    static void resetAckTimeout();

    // Texts of one message class.
    struct Texts {
        const char* sendFailure;   // printf text with the platform's error text
        const char* ackFailure;    // after a failed acknowledgment (acknowledged kinds)
        const char* receiving;     // trace before the wait
        const char* received;      // trace after it
    };

protected:

    // Sends `record` of `size` bytes as message `id`; 1 (logged) on failure.
    int sendRecord(CRyNetwork* session, uint32_t id, void* record, uint64_t size, const Texts& texts);
    // sendRecord, then the acknowledgment wait for `jobId` with the class's traces.
    int sendAcknowledged(CRyNetwork* session, uint32_t id, void* record, uint64_t size, long long jobId,
                         const Texts& texts);

    int ack;
    uint64_t payloadSize;
    void* payload;
    std::string restartPointXml;
};

class UIMessageInit90 : public UIMessage {
public:
    UIMessageInit90(FSIUpdateIndexInit80* record, bool verifySyntheticFull);
    int send(CRyNetwork* session) override;
    long long getJobId() override;
    bool ackRequired() override { return true; }
    bool isInitialize() override { return true; }

private:
    bool vsf;
};

class UIMessageInit70 : public UIMessage {
public:
    UIMessageInit70(FSIUpdateIndexInit70* record, bool verifySyntheticFull);
    int send(CRyNetwork* session) override;
    long long getJobId() override;

private:
    bool vsf;
};

class UIMessageArray10 : public UIMessage {
public:
    UIMessageArray10(FSIUpdateIndexItem10* records, unsigned int count);
    int send(CRyNetwork* session) override;
    long long getJobId() override;

private:
    unsigned int count;
};

class UIMessageArray90 : public UIMessage {
public:
    UIMessageArray90(FSIUpdateIndexItem90* records, unsigned int count);
    int send(CRyNetwork* session) override;
    long long getJobId() override;

private:
    unsigned int count;
};

// Always sent in the 64-byte form: a 40-byte record is widened on the stack.
class UIMessageOffset : public UIMessage {
public:
    explicit UIMessageOffset(FSIUpdateIndexOffset* record);
    explicit UIMessageOffset(FSIUpdateIndexOffset90* record);
    int send(CRyNetwork* session) override;
    long long getJobId() override;
    bool ackRequired() override { return true; }

private:
    FSIUpdateIndexOffset* older;
    FSIUpdateIndexOffset90* current;
};

class UIMessageDone : public UIMessage {
public:
    explicit UIMessageDone(FSIUpdateIndexDone* record);
    int send(CRyNetwork* session) override;
    long long getJobId() override;
    bool ackRequired() override { return true; }
    // 1 when the backup was suspended, 2 when it completed.
    int isBackupDone() override;
    void setBackupSuspended(bool suspended);
};

class UIMessageIncrDirChange : public UIMessage {
public:
    explicit UIMessageIncrDirChange(FSIIncrDirChange* record);
    int send(CRyNetwork* session) override;
    long long getJobId() override;
};

class UIMessageBeginNewImage : public UIMessage {
public:
    explicit UIMessageBeginNewImage(FSIBeginNewImage* record);
    int send(CRyNetwork* session) override;
    long long getJobId() override { return 0; }
};

class UIMessageEndImage : public UIMessage {
public:
    explicit UIMessageEndImage(FSIEndImage* record);
    int send(CRyNetwork* session) override;
    long long getJobId() override { return 0; }
};

class UIMessageOptHdr3 : public UIMessage {
public:
    explicit UIMessageOptHdr3(FSIUpdateIndexOptHdr3* record);
    int send(CRyNetwork* session) override;
    long long getJobId() override;
};

// The indexing side's messages, for the product's index programs.
class UIMessageAck80 : public UIMessage {
public:
    explicit UIMessageAck80(FSIUpdateIndexAck80* record);
    int send(CRyNetwork* session) override;
    long long getJobId() override;
};

class UIMessageAck90 : public UIMessage {
public:
    explicit UIMessageAck90(FSIUpdateIndexAck90* record);
    int send(CRyNetwork* session) override;
    long long getJobId() override;
};

class UIMessageAck70 : public UIMessage {
public:
    explicit UIMessageAck70(FSIUpdateIndexAck70* record);
    int send(CRyNetwork* session) override;
    long long getJobId() override { return 0; }
};

class UIMessagePath : public UIMessage {
public:
    explicit UIMessagePath(FSIPath* record);
    int send(CRyNetwork* session) override;
    long long getJobId() override { return 0; }
};

class UIMessagePathArray : public UIMessage {
public:
    UIMessagePathArray(FSIPath* records, unsigned int count);
    int send(CRyNetwork* session) override;
    long long getJobId() override { return 0; }

private:
    unsigned int count;
};

class UIMessageVSFDone : public UIMessage {
public:
    explicit UIMessageVSFDone(FSIVSFDone* record);
    int send(CRyNetwork* session) override;
    long long getJobId() override { return 0; }
};
