// The read buffer of a session grows with the bytes that arrive, never with the length a frame
// announces: a peer that announces a large frame and sends little costs what it sent, while a
// large frame that does come whole is read whole.
#include "net/SessionSocket.h"
#include "net/WireFrame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Sent {
    uint32_t announced; // body length in the header
    size_t bodySent;    // body bytes that follow before the peer closes
};

// The bytes of one frame header and `sent.bodySent` bytes of its body (byte i is i % 251).
std::vector<uint8_t> frameBytes(const Sent& sent) {
    rywire::ByteBuffer out;
    rywire::appendFrameHeader(out, rywire::FrameKind::Binary, 7, sent.announced);
    std::vector<uint8_t> bytes(out.data(), out.data() + out.size());
    for (size_t i = 0; i < sent.bodySent; ++i) bytes.push_back(uint8_t(i % 251));
    return bytes;
}

// A session on one end of a socket pair; from a thread (the bytes may exceed the socket's
// buffer), the peer writes `bytes` on the other end and closes it.
struct SessionWithPeer {
    explicit SessionWithPeer(std::vector<uint8_t> bytes) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
        session.adopt(ends[0]);
        peer = std::thread([fd = ends[1], bytes = std::move(bytes)] {
            size_t at = 0;
            while (at < bytes.size()) {
                ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                if (n <= 0) break;
                at += size_t(n);
            }
            ::close(fd);
        });
    }
    ~SessionWithPeer() { peer.join(); }
    rynet::SessionSocket session;
    std::thread peer;
};

TEST(SessionReadBuffer, AnAnnouncedFrameThatDoesNotComeCostsWhatWasSent) {
    const Sent cases[] = {{60u << 20, 100}, {60u << 20, 20000}, {4u << 20, 0}};
    for (const Sent& c : cases) {
        SCOPED_TRACE(std::to_string(c.announced) + " announced, " + std::to_string(c.bodySent) + " sent");
        SessionWithPeer link(frameBytes(c));
        rywire::FrameView view;
        bool timedOut = false;
        EXPECT_TRUE(link.session.readFrame(view, rynet::Deadline(10), timedOut).IsError());
        EXPECT_FALSE(timedOut);
        EXPECT_LE(link.session.readBufferBytes(), 2 * (c.bodySent + (64u << 10)));
    }
}

TEST(SessionReadBuffer, ALargeFrameThatComesWholeIsReadWhole) {
    const Sent whole{3u << 20, 3u << 20};
    SessionWithPeer link(frameBytes(whole));
    rywire::FrameView view;
    bool timedOut = false;
    ASSERT_FALSE(link.session.readFrame(view, rynet::Deadline(10), timedOut).IsError());
    ASSERT_EQ(whole.announced, view.length);
    for (size_t i = 0; i < view.length; i += 4093) ASSERT_EQ(uint8_t(i % 251), view.body[i]) << "byte " << i;
}

} // namespace
