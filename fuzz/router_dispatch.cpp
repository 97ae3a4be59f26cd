// Fuzz target of the router's receive-thread dispatch: any XML text the peer sends either is
// refused as a message or is handled without harm: control messages are bounded (their
// sessions and files fail against a machine that does not exist), and only messages of
// subsystems 48 and 20 are filed, one each.
#include "msgRouter.h"
#include "log/RyLogBackend.h"
#include "xml/Common.h"
#include "xml/Indexing.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        KZXmlLimits limits;
        limits.maxBytes = size_t(1) << 20;
        KZMessageBase::setXmlLimits(limits);
        Indexing::RegisterSubsystem();
        Common::RegisterSubsystem();
        rylog::setFileOutput(false);
        return true;
    }();
    (void)ready;

    KZMessageBase* message =
        KZMessageBase::createFromXml(std::string(reinterpret_cast<const char*>(data), size), nullptr);
    if (!message) return 0;
    const uint32_t tag = message->getTagID();
    const int subsystem = message->getSubsystem();
    const bool control =
        tag == Common::AttachToMe::Tag || tag == Common::DetachFromMe::Tag || tag == Common::ReceiveFileReady::Tag;
    const bool fileable = !control && (subsystem == 48 || subsystem == 20);

    RyNetworkPool pool;
    CChannelData channel(&pool);
    channel.targetMachine = "fuzz-machine-that-does-not-exist";
    dispatchPeerMessage(&channel, message);
    if (channel.queuedMessages() != (fileable ? 1u : 0u)) std::abort();
    return 0;
}
