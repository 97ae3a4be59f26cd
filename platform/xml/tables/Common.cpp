// Class table of framework subsystem 20 (Common).
#include "xml/Common.h"
#include "xml/WireCode.h"
#include "xml/tables/KZTables.h"

// Declares a subsystem whose classes share the BaseMsg header, and supplies two readers for the
// code in field 1 of an acknowledgement. Both hand the code back by reference and report success
// as a bool, so test the result before using the number.
void kztable::tableCommon(Builder& b) {
    using namespace Common;
    b.header(20, BaseMsg::Tag);
    b.typed<BaseMsg>({I(1, "threadId")});
    b.typed<Init>({I(1, "initValue")});
    b.typed<Ack>({I(1, "errorCode"), S(2, "description"), I(6, "threadId")});
    b.typed<RemoteIndexingCmd>({S(1, "command"), I(9, "domainId"), I(10, "jobId"), S(11, "destinationFolder"),
                                S(15, "fileName"), S(19, "tokenList"), I(23, "optionFlags"),
                                I(24, "forwardedNumber"), S(25, "snClientName"), S(29, "forwardedText1"),
                                S(33, "forwardedText2"), S(37, "forwardedText3"), S(41, "forwardedText4")});
    // Control messages of the message router's peer.
    b.typed<AttachToMe>({S(1, "serviceId"), I(5, "threadId")});
    b.typed<DetachFromMe>({S(1, "serviceId"), I(5, "threadId")});
    b.typed<ReceiveFileReady>({S(1, "serviceId"), I(5, "threadId")});
}

bool Common::ackCode(const KZMessageBase& ack, int& code) {
    return wirecode::read(ack, 1, wirecode::Width::Either32, code);
}

// An unset field 1 counts as success with code 0. A set field goes through ackCode, so a failed
// read still returns false.
bool Common::ackCodeOrZero(const KZMessageBase& ack, int& code) {
    if (ack.isset(1)) return ackCode(ack, code);
    code = 0;
    return true;
}

void Common::RegisterSubsystem() { KZRegistry::byTag(BaseMsg::Tag); }
