// Typed classes of framework subsystem 20 (Common). Every class of the subsystem carries the
// header Common::BaseMsg, whose field 1 is the sender's thread id.
#pragma once

#include "xml/KZMessageClass.h"

namespace Common {

class BaseMsg : public KZMessageBase {
    KZ_CLASS_IDENTITY(Common, BaseMsg, KZMessageBase, 20, 1000, 0)

    // Field 1 of the header: the thread id under which the peer queues the reply.
    long long getThreadId() const { return getint64(1, 1, Tag, 0); }
    int setThreadId(long long threadId) { return setint64(1, 1, Tag, 0, threadId); }
};

KZ_MESSAGE_CLASS(Common, Init, BaseMsg, 20, 14, 0)
KZ_MESSAGE_CLASS(Common, Ack, BaseMsg, 20, 1001, 0x14000067)
KZ_MESSAGE_CLASS(Common, RemoteIndexingCmd, BaseMsg, 20, 16, 0x14000068)
KZ_MESSAGE_CLASS(Common, AttachToMe, BaseMsg, 20, 1002, 0)
KZ_MESSAGE_CLASS(Common, DetachFromMe, BaseMsg, 20, 1003, 0)
KZ_MESSAGE_CLASS(Common, ReceiveFileReady, BaseMsg, 20, 1004, 0)

// The result code of an acknowledgement (field 1 of Common::Ack). Peers hold it as a 32-bit
// value, signed or unsigned, so any value from -2^31 to 2^32-1 is a code and is kept as its low
// 32 bits (0xC0000001 and -1073741823 are one code). False when the field is absent or the value
// lies beyond 32 bits: the low half of a wider value would call a failure (2^32) success.
bool ackCode(const KZMessageBase& ack, int& code);
// The same on the roads where an acknowledgement without a code is the peer's success: the
// absent field reads as 0; only a value beyond 32 bits is false.
bool ackCodeOrZero(const KZMessageBase& ack, int& code);

void RegisterSubsystem();

} // namespace Common
