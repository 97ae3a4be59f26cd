// The sixteen message classes of the update-index protocol: id, payload size, job id and texts.
#include "daverudifc/UIMessage.h"

#include "net/WireMessageIds.h"

namespace {

// Binds each kind of update-index message to its wire id, size and log texts. A constructor hands
// the caller's record to UIMessage as an untyped payload; send passes it to sendRecord, or to
// sendAcknowledged for the init90, offset and done kinds, which also supply the job id to expect
// in the acknowledgment. Array kinds and older offset records go out through a header or a wider
// record on send's own stack, the others straight from the caller's record. Constructors copy no
// record contents, so a change the caller makes before send is what goes out.
const UIMessage::Texts kInitTexts = {"init send failed, error '%s'\n", "ack failure for init90",
                                     "UI_DEBUG receiving ack init", "UI_DEBUG received ack init"};
const UIMessage::Texts kOffsetTexts = {"offset send failed, code '%s'\n", "ack failure for offset",
                                       "UI_DEBUG receiving ack offset", "UI_DEBUG received ack offset"};
const UIMessage::Texts kDoneTexts = {"done send failed, code '%s'\n", "ack failure for backup done",
                                     "UI_DEBUG receiving ack for backup done", "UI_DEBUG received ack for backup done"};
// The last three texts are empty from here on because these kinds go through sendRecord alone and
// have no acknowledgment to trace. The first text is a printf format that takes one string, the
// platform's error text, so a new entry needs exactly one %s.
const UIMessage::Texts kArrayTexts = {"array send failed, code '%s'\n", "", "", ""};
const UIMessage::Texts kIncrTexts = {"incr dirchange send failed, code '%s'\n", "", "", ""};
const UIMessage::Texts kBeginTexts = {"BeginNewImage send failed, code '%s'\n", "", "", ""};
const UIMessage::Texts kEndTexts = {"EndImage send failed, code '%s'\n", "", "", ""};
const UIMessage::Texts kOptHdr3Texts = {"OptHdr3 send failed, code '%s'\n", "", "", ""};
const UIMessage::Texts kPathTexts = {"path send failed, error '%s'\n", "", "", ""};
const UIMessage::Texts kPathArrayTexts = {"path array send failed, code '%s'\n", "", "", ""};
const UIMessage::Texts kVsfDoneTexts = {"vsf done send failed, code '%s'\n", "", "", ""};
const UIMessage::Texts kAck70Texts = {"7.0 ack send failed, error '%s'\n", "", "", ""};
const UIMessage::Texts kAck80Texts = {"8.0 ack send failed, code '%s'\n", "", "", ""};
const UIMessage::Texts kAck90Texts = {"9.0 ack send failed, Error:'%s'\n", "", "", ""};

// The cast is unchecked: Record must be the type that the class's constructor accepted, since
// payload is a bare void pointer by the time it is read.
template <typename Record>
Record* as(void* payload) {
    return static_cast<Record*>(payload);
}

// The job id of the record at `payload`; 0 without one.
template <typename Record>
long long jobIdOf(void* payload) {
    // The cast to long long gives the record's id the signed type that getJobId returns.
    return payload ? (long long)as<Record>(payload)->jobId : 0;
}

} // namespace

// --- init -------------------------------------------------------------------------------------

UIMessageInit90::UIMessageInit90(FSIUpdateIndexInit80* record, bool verifySyntheticFull)
    : UIMessage(record, sizeof(FSIUpdateIndexInit80)), vsf(verifySyntheticFull) {}

// The verify-synthetic-full flag changes only the message id; record and size are the same for
// both ids. The job id is read at send time, so the record must be filled before this call.
int UIMessageInit90::send(CRyNetwork* session) {
    return sendAcknowledged(session, vsf ? rymsg::UiInit80Vsf : rymsg::UiInit80, payload, payloadSize, getJobId(),
                            kInitTexts);
}

long long UIMessageInit90::getJobId() { return jobIdOf<FSIUpdateIndexInit80>(payload); }

UIMessageInit70::UIMessageInit70(FSIUpdateIndexInit70* record, bool verifySyntheticFull)
    : UIMessage(record, sizeof(FSIUpdateIndexInit70)), vsf(verifySyntheticFull) {}

// Unlike init90, this kind leaves ackRequired at the base's false and returns as soon as the
// record is sent, so only the send-failure text of the shared init texts applies to it.
int UIMessageInit70::send(CRyNetwork* session) {
    return sendRecord(session, vsf ? rymsg::UiInit70Vsf : rymsg::UiInit70, payload, payloadSize, kInitTexts);
}

long long UIMessageInit70::getJobId() { return jobIdOf<FSIUpdateIndexInit70>(payload); }

// --- record arrays: the 16-byte header is built on the stack over the caller's records ---------

UIMessageArray10::UIMessageArray10(FSIUpdateIndexItem10* records, unsigned int count)
    : UIMessage(records, sizeof(FSIUpdateIndexArray10)), count(count) {}

// payload points at the first item, while payloadSize is the size of the header, so the two must
// not be sent together. The header carries the count and a pointer to the caller's items, which
// therefore have to stay in place until sendRecord returns.
int UIMessageArray10::send(CRyNetwork* session) {
    FSIUpdateIndexArray10 header;
    header.count = count;
    header.records = as<FSIUpdateIndexItem10>(payload);
    return sendRecord(session, rymsg::UiArray10, &header, payloadSize, kArrayTexts);
}

// The first item speaks for the whole batch, so items of different jobs would be reported under
// the first one's id. The count test keeps an empty batch from reading item 0.
long long UIMessageArray10::getJobId() {
    return payload && count ? (long long)as<FSIUpdateIndexItem10>(payload)[0].jobId : 0;
}

// count(count) sets the member from the parameter of the same name. It counts items, not bytes.
UIMessageArray90::UIMessageArray90(FSIUpdateIndexItem90* records, unsigned int count)
    : UIMessage(records, sizeof(FSIUpdateIndexArray90)), count(count) {}

// Same scheme as UIMessageArray10::send with the 90 item type; the id, header type and item type
// must change together.
int UIMessageArray90::send(CRyNetwork* session) {
    FSIUpdateIndexArray90 header;
    header.count = count;
    header.records = as<FSIUpdateIndexItem90>(payload);
    return sendRecord(session, rymsg::UiArray90, &header, payloadSize, kArrayTexts);
}

long long UIMessageArray90::getJobId() {
    return payload && count ? (long long)as<FSIUpdateIndexItem90>(payload)[0].jobId : 0;
}

// --- offset -----------------------------------------------------------------------------------

UIMessageOffset::UIMessageOffset(FSIUpdateIndexOffset* record)
    : UIMessage(record, sizeof(FSIUpdateIndexOffset90)), older(record), current(nullptr) {}

// Exactly one of older and current is set by each constructor, and send and getJobId use that to
// tell which layout the caller gave.
UIMessageOffset::UIMessageOffset(FSIUpdateIndexOffset90* record)
    : UIMessage(record, sizeof(FSIUpdateIndexOffset90)), older(nullptr), current(record) {}

int UIMessageOffset::send(CRyNetwork* session) {
    // Backs restartTag in the widened record. It must live in this scope, because the record holds
    // its address until sendAcknowledged returns.
    char empty[1] = {0};
    FSIUpdateIndexOffset90 wide;
    FSIUpdateIndexOffset90* record = current;
    // A record already in the 90 layout is sent from the caller's memory; only the older layout is
    // copied field by field.
    if (!record) {
        if (older) {
            for (int i = 0; i < 3; ++i) wide.afile[i] = older->afile[i];
            wide.validThrough = older->validThrough;
            wide.jobId = older->jobId;
        }
        // The older layout supplies no restart tag, so an empty string is sent in its place.
        wide.restartTag = empty;
        record = &wide;
    }
    // Uses record and its own size instead of payload and payloadSize: for an older record,
    // payload still points at the 40-byte form although payloadSize gives the 64 bytes of the wide
    // one.
    return sendAcknowledged(session, rymsg::UiOffset90, record, sizeof *record, (long long)record->jobId,
                            kOffsetTexts);
}

// Reads the caller's record directly, since the widened copy exists only while send runs.
long long UIMessageOffset::getJobId() {
    if (current) return (long long)current->jobId;
    return older ? (long long)older->jobId : 0;
}

// --- done -------------------------------------------------------------------------------------

UIMessageDone::UIMessageDone(FSIUpdateIndexDone* record) : UIMessage(record, sizeof(FSIUpdateIndexDone)) {}

int UIMessageDone::send(CRyNetwork* session) {
    return sendAcknowledged(session, rymsg::UiDone, payload, payloadSize, getJobId(), kDoneTexts);
}

long long UIMessageDone::getJobId() { return jobIdOf<FSIUpdateIndexDone>(payload); }

// Reads the flag at the time of the call: without a record the answer is 0, with suspended nonzero
// it is 1, otherwise 2. A later setBackupSuspended changes the answer.
int UIMessageDone::isBackupDone() {
    if (!payload) return 0;
    return as<FSIUpdateIndexDone>(payload)->suspended ? 1 : 2;
}

// Writes through to the caller's record, so it has to be called before send to reach the receiver.
// Without a record the call does nothing.
void UIMessageDone::setBackupSuspended(bool suspended) {
    if (payload) as<FSIUpdateIndexDone>(payload)->suspended = suspended ? 1 : 0;
}

// --- messages without acknowledgment ------------------------------------------------------------

UIMessageIncrDirChange::UIMessageIncrDirChange(FSIIncrDirChange* record) : UIMessage(record, sizeof(FSIIncrDirChange)) {}

int UIMessageIncrDirChange::send(CRyNetwork* session) {
    return sendRecord(session, rymsg::UiIncrDirChange, payload, payloadSize, kIncrTexts);
}

long long UIMessageIncrDirChange::getJobId() { return jobIdOf<FSIIncrDirChange>(payload); }

UIMessageBeginNewImage::UIMessageBeginNewImage(FSIBeginNewImage* record) : UIMessage(record, sizeof(FSIBeginNewImage)) {}

int UIMessageBeginNewImage::send(CRyNetwork* session) {
    return sendRecord(session, rymsg::UiBeginNewImage, payload, payloadSize, kBeginTexts);
}

UIMessageEndImage::UIMessageEndImage(FSIEndImage* record) : UIMessage(record, sizeof(FSIEndImage)) {}

int UIMessageEndImage::send(CRyNetwork* session) {
    return sendRecord(session, rymsg::UiEndImage, payload, payloadSize, kEndTexts);
}

UIMessageOptHdr3::UIMessageOptHdr3(FSIUpdateIndexOptHdr3* record) : UIMessage(record, sizeof(FSIUpdateIndexOptHdr3)) {}

int UIMessageOptHdr3::send(CRyNetwork* session) {
    return sendRecord(session, rymsg::UiOptHdr3, payload, payloadSize, kOptHdr3Texts);
}

long long UIMessageOptHdr3::getJobId() { return jobIdOf<FSIUpdateIndexOptHdr3>(payload); }

// --- the indexing side's messages ---------------------------------------------------------------

UIMessageAck80::UIMessageAck80(FSIUpdateIndexAck80* record) : UIMessage(record, sizeof(FSIUpdateIndexAck80)) {}

// The record is tested before the trace reads it, so a null payload is logged as job 0 code 0 and
// the outcome is left to sendRecord. The second trace appears only after a successful send.
int UIMessageAck80::send(CRyNetwork* session) {
    auto* record = as<FSIUpdateIndexAck80>(payload);
    debug(3, "UI_DEBUG sending 8.0 ack job %llu code %d", record ? (unsigned long long)record->jobId : 0ULL,
          record ? record->status : 0);
    if (sendRecord(session, rymsg::UiAck80, payload, payloadSize, kAck80Texts)) return 1;
    debug(3, "UI_DEBUG sent 8.0 ack");
    return 0;
}

long long UIMessageAck80::getJobId() { return jobIdOf<FSIUpdateIndexAck80>(payload); }

UIMessageAck90::UIMessageAck90(FSIUpdateIndexAck90* record) : UIMessage(record, sizeof(FSIUpdateIndexAck90)) {}

// Follows the same steps as the 8.0 acknowledgment, with its own record type, id and failure text.
int UIMessageAck90::send(CRyNetwork* session) {
    auto* record = as<FSIUpdateIndexAck90>(payload);
    debug(3, "UI_DEBUG sending 9.0 ack job %llu code %d", record ? (unsigned long long)record->jobId : 0ULL,
          record ? record->status : 0);
    if (sendRecord(session, rymsg::UiAck90, payload, payloadSize, kAck90Texts)) return 1;
    debug(3, "UI_DEBUG sent 9.0 ack");
    return 0;
}

long long UIMessageAck90::getJobId() { return jobIdOf<FSIUpdateIndexAck90>(payload); }

UIMessageAck70::UIMessageAck70(FSIUpdateIndexAck70* record) : UIMessage(record, sizeof(FSIUpdateIndexAck70)) {}

// The trace names no job, in line with getJobId, which returns 0 for this kind.
int UIMessageAck70::send(CRyNetwork* session) {
    debug(3, "UI_DEBUG sending ack");
    if (sendRecord(session, rymsg::UiAck70, payload, payloadSize, kAck70Texts)) return 1;
    debug(3, "UI_DEBUG sent 7.0 ack");
    return 0;
}

UIMessagePath::UIMessagePath(FSIPath* record) : UIMessage(record, sizeof(FSIPath)) {}

int UIMessagePath::send(CRyNetwork* session) {
    return sendRecord(session, rymsg::UiPath, payload, payloadSize, kPathTexts);
}

UIMessagePathArray::UIMessagePathArray(FSIPath* records, unsigned int count)
    : UIMessage(records, sizeof(FSIPathArray)), count(count) {}

// Builds a header over the caller's paths as the item arrays do: payloadSize is the header's size,
// and the paths must outlive the call.
int UIMessagePathArray::send(CRyNetwork* session) {
    FSIPathArray header;
    header.count = count;
    header.paths = as<FSIPath>(payload);
    return sendRecord(session, rymsg::UiPathArray, &header, payloadSize, kPathArrayTexts);
}

UIMessageVSFDone::UIMessageVSFDone(FSIVSFDone* record) : UIMessage(record, sizeof(FSIVSFDone)) {}

int UIMessageVSFDone::send(CRyNetwork* session) {
    return sendRecord(session, rymsg::UiVsfDone, payload, payloadSize, kVsfDoneTexts);
}
