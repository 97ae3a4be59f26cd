// The client's wait for the answer to its attach, against a machine that takes the connection
// and answers wrongly: the wait ends at the attach's own limit however the reply comes, and
// costs no more than an attach reply's bound whatever the reply announces.
#include "NetTestSupport.h"

#include "net/CRyNetwork.h"
#include "net/SessionMessages.h"
#include "net/WireFrame.h"
#include "sim/SilentListener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <sys/socket.h>
#include <vector>

namespace {

using rywire::FrameKind;

// What the machine writes once it has the connection.
enum class Says {
    WholeReplySlowly,         // a well-formed reply, one byte a clock second, done well within the limit
    ReplyThatNeverEnds,       // a reply's header announcing a body, then one byte a clock second
    LargestXmlMessage,        // a frame of another kind, announcing the largest body, all of it but its last byte
    ReplyOverItsBound,        // an attach reply announcing a body past an attach reply's bound
};

std::vector<uint8_t> frame(FrameKind kind, uint32_t announced, const uint8_t* body, size_t size) {
    rywire::ByteBuffer out;
    rywire::appendFrameHeader(out, kind, 0, announced);
    std::vector<uint8_t> bytes(out.data(), out.data() + out.size());
    bytes.insert(bytes.end(), body, body + size);
    return bytes;
}

std::vector<uint8_t> acceptedReply() {
    rywire::AttachReply reply;
    reply.protocolVersion = 14;
    rywire::ByteBuffer body;
    rywire::encode(reply, body);
    return frame(FrameKind::AttachReply, uint32_t(body.size()), body.data(), body.size());
}

// Writes `bytes` one at a time, one a clock second (the pace kept on the clock, not the writes),
// until all are written, the client let go or `attached` is ready. Whether all went out.
bool trickle(int fd, const std::vector<uint8_t>& bytes, std::future<COzError>& attached, nettest::ScaledClock& clock) {
    const int64_t start = clock.nowMs();
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (::send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1) return false;
        const int64_t next = start + int64_t(i + 1) * 1000;
        const int64_t wait = clock.realMsFor(std::max<int64_t>(0, next - clock.nowMs()));
        if (attached.wait_for(std::chrono::milliseconds(wait)) == std::future_status::ready) return i + 1 == bytes.size();
    }
    return true;
}

// Writes `bytes` as fast as the client takes them; whether all went out.
bool flood(int fd, const std::vector<uint8_t>& head, size_t bodyBytes) {
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) return false;
    const std::vector<uint8_t> chunk(64 << 10, 'x');
    while (bodyBytes > 0) {
        const ssize_t sent = ::send(fd, chunk.data(), std::min(bodyBytes, chunk.size()), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bodyBytes -= size_t(sent);
    }
    return true;
}

} // namespace

TEST(SessionAttachReply, TheReplyIsBoundedByTheAttachsLimitAndAnAttachReplysSize) {
    nettest::ScaledClock clock(100);
    ryclock::ScopedClock installed(&clock);
    struct Case {
        const char* name;
        Says says;
        int limitSec;
        int errNo;            // 0: attached
        bool allWritten;      // whether the machine wrote all it meant to before the client let go
        int64_t atLeastSec;   // the client's wait, on the clock: at least
        int64_t atMostSec;    // and at most
    };
    const Case cases[] = {
        {"a whole reply, slowly, within the limit", Says::WholeReplySlowly, 120, 0, true, 0, 120},
        {"a reply that never ends: the limit", Says::ReplyThatNeverEnds, 120, ETIMEDOUT, false, 120, 180},
        {"a 64-MiB XML message for a reply: refused at its header", Says::LargestXmlMessage, 600, EPROTO, false, 0, 300},
        {"a reply past its bound: refused at its header", Says::ReplyOverItsBound, 120, EPROTO, true, 0, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SilentListener machine;
        const std::string name = machine.mangledName("broken");
        const int64_t start = clock.nowMs();
        std::future<COzError> attached = std::async(std::launch::async, [&] {
            CRyNetwork session;
            return session.Attach_RemoteService(name.c_str(), "svc", "client1", c.limitSec);
        });
        const int fd = machine.take(60000);
        ASSERT_GE(fd, 0);
        bool allWritten = false;
        switch (c.says) {
        case Says::WholeReplySlowly: allWritten = trickle(fd, acceptedReply(), attached, clock); break;
        case Says::ReplyThatNeverEnds:
            allWritten = trickle(fd, frame(FrameKind::AttachReply, 1000, nullptr, 0), attached, clock);
            if (allWritten) allWritten = trickle(fd, std::vector<uint8_t>(999, 'x'), attached, clock);
            break;
        case Says::LargestXmlMessage:
            allWritten = flood(fd, frame(FrameKind::Xml, rywire::kMaxFrameBody, nullptr, 0), rywire::kMaxFrameBody - 1);
            break;
        case Says::ReplyOverItsBound: {
            const uint32_t past = rywire::maxFrameBody(FrameKind::AttachReply) + 1;
            allWritten = flood(fd, frame(FrameKind::AttachReply, past, nullptr, 0), 0);
            break;
        }
        }
        // The test's own bound: three times the attach's limit, on the clock.
        const bool ended =
            attached.wait_for(std::chrono::milliseconds(clock.realMsFor(3000 * int64_t(c.limitSec)))) ==
            std::future_status::ready;
        if (!ended) ::shutdown(fd, SHUT_RDWR);   // frees the client, so the test itself ends
        ASSERT_TRUE(ended) << "the attach still waits at three times its limit";
        const COzError result = attached.get();
        const int64_t waitedSec = (clock.nowMs() - start) / 1000;
        if (c.errNo == 0) {
            EXPECT_FALSE(result.IsError()) << result.AsString();
        } else {
            EXPECT_TRUE(FXErrorUtil::IsErrNo(result, c.errNo)) << result.AsString();
        }
        EXPECT_EQ(allWritten, c.allWritten);
        EXPECT_GE(waitedSec, c.atLeastSec);
        EXPECT_LE(waitedSec, c.atMostSec);
    }
}
