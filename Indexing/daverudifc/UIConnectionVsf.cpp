// UIConnection in verify-synthetic-full mode: the indexing side streams the paths of a
// synthetic full (0x0E000219) after the init, ended by 0x0E00021B. The collector writes them to
// a file; the relay passes them on to another session.
#include "daverudifc/UIConnection.h"

#include "base/LineText.h"
#include "net/WireMessageIds.h"
#include "net/records/SessionRecords.h"
#include "net/records/UpdateIndexRecords.h"
#include "net/rysDatabuf_v2.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
constexpr int kSessionWaitSec = 120;
constexpr int kCollectorAbortAnswerSec = 1;
const char* const kRelay = "UIConnection::verifySyntheticFull";

// One message of the stream, received into a cleared record with room for the largest of them.
// An XML message is read whole and known by its tag alone: it carries none of the records.
struct StreamMessage {
    alignas(8) unsigned char bytes[16] = {};
    rysDatabuf_v2 in;
    unsigned long id = 0;
    bool isXml = false;

    COzError receive(CRyNetwork& session) {
        in.setExternalBuffer(bytes, sizeof bytes);
        bool aborted = false;
        uint32_t next = 0;
        COzError err = session.PeekMessage(next, isXml, -1, &aborted);
        if (err.IsError() || !isXml) return session.ReceiveXDRMessage(&id, in, nullptr, 0, -1, &aborted);
        std::string text;
        err = session.ReceiveXMLText(next, text, -1, &aborted);
        id = next;
        return err;
    }
    template <class T>
    const T& as() const {
        return *reinterpret_cast<const T*>(bytes);
    }
};

rysStatus status(int64_t code) {
    rysStatus s;
    s.status = 2;
    s.code = code;
    s.flags = 2;
    return s;
}

// Whether the message that ended the stream says the list is whole: only a done message with
// code 0 does. A disconnect, an abort, another end message or a done with a code leaves a list
// that the peer broke off, which is no verified list.
bool endsWhole(const StreamMessage& last) { return last.id == rymsg::UiVsfDone && last.as<FSIVSFDone>().code == 0; }

// A message no case names: another indexing message ends the stream, anything else is ignored.
bool endsAsUnsupported(TDebuggable& log, unsigned long id) {
    if ((id >> 24) == 0x0E) {
        log.debug(1, "message type 0x%lX not supported", id);
        return true;
    }
    log.debug(1, "ignoring non-indexing message 0x%lX", id);
    return false;
}
} // namespace

int UIConnection::verifySyntheticFull(const char* collectName) {
    CRyNetwork* stream = unixMode ? (session.IsConnected() ? &session : nullptr) : vsfSession;
    if (!stream) {
        debug(1, "session was not established. Abort.");
        return -1;
    }
    FILE* collect = collectName ? std::fopen(collectName, "w") : nullptr;
    if (!collect) {
        debug(1, "could not create '%s', errno %d", collectName ? collectName : "NULL", errno);
        return -1;
    }
    bool writeFailed = false;
    bool whole = false;
    for (bool ended = false; !ended;) {
        StreamMessage message;
        bool aborted = false;
        COzError err = message.receive(*stream);
        const unsigned long id = message.id;
        if (err.IsError()) {
            debug(1, "receive failed, error '%s'", err.AsString().c_str());
            stream->AbortConnection(status(0x306), kSessionWaitSec, &aborted);
            std::fclose(collect);
            return -1;
        }
        if (message.isXml) {
            ended = endsAsUnsupported(*this, id);
            continue;
        }
        switch (id) {
        case rymsg::UiPath: {
            const char* path = message.as<FSIPath>().path;
            const size_t pathLength = path ? std::strlen(path) : 0;
            if (path && !linetext::fitsOneExactLine(path, pathLength)) {
                // Written as it is, it would read back as two paths, one the synthetic full never
                // held. A CR is a byte of the path: the collect file is read back byte for byte.
                debug(1, "a path of %u bytes holding a line break cannot be a line of '%s', starting [%.*s]",
                      unsigned(pathLength), collectName, linetext::shownPrefix(path, pathLength), path);
                writeFailed = true;
                ended = true;
            } else if (std::fprintf(collect, "%s\n", path ? path : "") < 0) {
                debug(1, "unable to write to '%s', errno %d", collectName, errno);
                writeFailed = true;
                ended = true;
            }
            break;
        }
        case rymsg::UiVsfDone:
            debug(1, "received done message with code %lu",
                  (unsigned long)message.as<FSIVSFDone>().code);
            whole = endsWhole(message);
            ended = true;
            break;
        case rymsg::UiAck80:
            debug(1, "received ack message with code %lu",
                  (unsigned long)message.as<FSIUpdateIndexAck80>().status);
            ended = true;
            break;
        case rymsg::SessionDisconnect:
        case rymsg::SessionDisconnectReply:
            stream->ReplyDisconnect(kSessionWaitSec, &aborted);
            ended = true;
            continue;
        case rymsg::SessionAbort:
        case rymsg::SessionAbortReply:
            stream->AbortConnection(status(0), kCollectorAbortAnswerSec, &aborted);
            ended = true;
            continue;
        default:
            ended = endsAsUnsupported(*this, id);
            break;
        }
        stream->FreeReceivedMessage(id, message.in);
    }
    if (std::fclose(collect) != 0) {
        debug(1, "fclose '%s' failed, errno %d", collectName, errno);
        writeFailed = true;
    }
    disconnect();
    // A list cut short, by a failed write or by the peer, is no list of the synthetic full.
    if (!whole && !writeFailed) debug(1, "the stream of paths did not end with a clean done message");
    return writeFailed || !whole ? -1 : 0;
}

int UIConnection::verifySyntheticFull(CRyNetwork* client) {
    debug(3, "Verifying files backed up by synthetic full");
    if (!vsfSession) {
        debug(1, "verifySynthFullSession is not established. Abort.");
        return -1;
    }
    if (!client) {
        debug(1, "[%s] session to client is not initialized", kRelay);
        return -1;
    }
    bool whole = false;
    for (bool ended = false; !ended;) {
        StreamMessage message;
        bool aborted = false;
        COzError err = message.receive(*vsfSession);
        const unsigned long id = message.id;
        rysDatabuf_v2& in = message.in;
        if (err.IsError()) {
            debug(1, "receive failed, code '%s'", err.AsString().c_str());
            vsfSession->AbortConnection(status(0x306), kSessionWaitSec, &aborted);
            client->Disconnect(kSessionWaitSec, &aborted);
            return -1;
        }
        if (message.isXml) {
            ended = endsAsUnsupported(*this, id);
            continue;
        }
        switch (id) {
        case rymsg::UiPath:
            err = client->SendXDRMessage(id, in, 0, -1, &aborted);
            if (err.IsError()) {
                debug(1, "[%s]:Failed to forward FSI_MSG_PATH msg to client. Error:[%s]", kRelay,
                      err.AsString().c_str());
                ended = true;
            }
            break;
        case rymsg::UiPathArray:
        case rymsg::UiVsfDone:
        case rymsg::UiAck80:
            err = client->SendXDRMessage(id, in, 0, -1, &aborted);
            if (err.IsError())
                debug(1, "[%s]:Failed to forward end msg to client. Error:[%s]", kRelay, err.AsString().c_str());
            whole = !err.IsError() && endsWhole(message);
            ended = true;
            break;
        case rymsg::SessionDisconnect:
        case rymsg::SessionDisconnectReply:
            vsfSession->ReplyDisconnect(kSessionWaitSec, &aborted);
            client->Disconnect(kSessionWaitSec, &aborted);
            ended = true;
            continue;
        case rymsg::SessionAbort:
        case rymsg::SessionAbortReply:
            vsfSession->AbortConnection(status(0x306), kSessionWaitSec, &aborted);
            client->Disconnect(kSessionWaitSec, &aborted);
            ended = true;
            continue;
        default:
            ended = endsAsUnsupported(*this, id);
            break;
        }
        vsfSession->FreeReceivedMessage(id, in);
    }
    debug(3, "Verify synthetic full completed");
    disconnect();
    // The client got what came; a stream the peer broke off is still no complete list.
    if (!whole) debug(1, "[%s] the stream of paths did not end with a clean done message", kRelay);
    return whole ? 0 : -1;
}
