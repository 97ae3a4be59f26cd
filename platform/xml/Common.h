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

// The result code of an acknowledgement (field 1 of Common::Ack), read whole: false when the
// field is absent or its value does not fit in an int. Neither is a code found: a reader that
// took the missing field as 0, or the low half of a wider value, would call a failure success.
bool ackCode(const KZMessageBase& ack, int& code);

void RegisterSubsystem();

} // namespace Common
