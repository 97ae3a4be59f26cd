// XML messages over a session: the message framework's text in frames of kind XML.
#include "net/CRyNetwork.h"

#include "xml/KZMessageBase.h"

#include <cerrno>

namespace {
// The most a thread keeps of its XML text buffer between messages.
constexpr size_t kKeptXmlBytes = size_t(4) << 20;
} // namespace

COzError CRyNetwork::SendXMLMessage(KZMessageBase* message, int, int timeoutSec, bool* aborted) {
    if (aborted) *aborted = false;
    if (!message) return note(FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "no XML message to send"));
    // The text is written into a buffer the thread keeps: a stream of large messages then
    // neither allocates nor grows a new one for each (a very large one is let go after use).
    thread_local std::string text;
    struct LetGo {
        ~LetGo() {
            if (text.capacity() > kKeptXmlBytes) std::string().swap(text);
        }
    } letGo;
    if (message->serialize(text) != 0)
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "%s cannot be written as XML", message->getTagName()));
    COzError err = SendXMLText(message->getTagID(), text, timeoutSec, aborted);
    return err.IsError() ? err.Push(FX_HERE) : err;
}

COzError CRyNetwork::ReceiveXMLMessage(unsigned long* tag, KZMessageBase** message, void*, int, int timeoutSec,
                                       bool* aborted) {
    return ReceiveXMLMessageWith(nullptr, tag, message, timeoutSec, aborted);
}

COzError CRyNetwork::ReceiveXMLMessageWith(XmlTextReader reader, unsigned long* tag, KZMessageBase** message,
                                           int timeoutSec, bool* aborted, size_t* textBytes) {
    if (message) *message = nullptr;
    uint32_t received = 0;
    std::string_view text;
    COzError err = ReceiveXMLTextView(received, text, timeoutSec, aborted);
    if (tag) *tag = received;
    if (textBytes) *textBytes = text.size();
    if (err.IsError()) return err.Push(FX_HERE);
    // An empty XML frame is the peer's "no reply message": success without a message.
    if (text.empty()) return COzError::Success();
    std::string why;
    // The text is read where it was received; only the general reader takes a copy.
    KZMessageBase* made = reader ? reader(received, text) : nullptr;
    if (!made) made = KZMessageBase::createFromXml(std::string(text), &why);
    if (!made)
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, EBADMSG, "bad XML message %08X from %s: %s", received,
                                            connectionText_.c_str(), why.c_str()));
    if (made->getTagID() != received) {
        uint32_t inner = made->getTagID();
        delete made;
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, EBADMSG, "XML frame %08X holds a message of class %08X",
                                            received, inner));
    }
    if (message) *message = made;
    else delete made;
    return COzError::Success();
}

COzError CRyNetwork::Attach_RemoteCommand(const char* host, KZMessageBase* command, const char* header,
                                          const char* requester, int timeoutSec, bool* aborted) {
    if (aborted) *aborted = false;
    std::string text;
    if (!command || command->serialize(text) != 0)
        return note(FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "remote command cannot be written as XML"));
    return Attach_RemoteCommandText(host, text, header, requester, timeoutSec, aborted);
}
