// The index-cache client on one end of a socket pair taken as its session: the end's version
// picks the request form. Also writes the seeds of the reply fuzz target.
#include "daverudifc/RemoteIndexCache.h"
#include "net/OfferedSessionEnds.h"
#include "net/WireMessageIds.h"
#include "remoteIndexOps/RemoteIndexLibrary.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The media server's end of a socket pair, as a session of its own; the client's end is
// offered to `host`.
class PeerEnd {
public:
    // Both ends of one socket pair are offered, each under its own name, and this side attaches at
    // once under the "peer-of-" name. The end named `host` then stays on offer until a client
    // attaches to that name, so a PeerEnd must be made before its client. The checks are EXPECT
    // because gtest's ASSERT returns from the function and cannot be used in a constructor.
    PeerEnd(const char* host, uint32_t version) {
        int ends[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
        rynet::offerSessionEnd(host, ends[0], version);
        rynet::offerSessionEnd("peer-of-" + std::string(host), ends[1], version);
        bool aborted = false;
        EXPECT_FALSE(
            net.Attach_RemoteDLL(("peer-of-" + std::string(host)).c_str(), remoteIndexLibrary(), "t", 5, &aborted)
                .IsError());
    }
    // Nothing ties `id` to T: the buffer gets only the record's address and size, so the caller
    // must pass the record type that belongs to the id. A failed ASSERT leaves this method alone,
    // and the calling test runs on.
    template <typename T>
    void send(uint32_t id, T& record) {
        rysDatabuf_v2 buffer;
        buffer.setExternalBuffer(&record, sizeof record);
        ASSERT_FALSE(net.SendXDRMessage(id, buffer, 0, 5).IsError());
    }
    // Gives 0 when nothing could be received, so a missing message shows as a wrong id in the
    // caller's comparison. The message is freed while `room`, which the buffer points into, is
    // still alive.
    unsigned long nextId() {
        unsigned long id = 0;
        rysDatabuf_v2 buffer;
        std::vector<char> room(1 << 16);
        buffer.setExternalBuffer(room.data(), room.size());
        if (net.ReceiveXDRMessage(&id, buffer, nullptr, 0, 5).IsError()) return 0;
        net.FreeReceivedMessage(id, buffer);
        return id;
    }
    CRyNetwork net;
};

// Client and server run on one thread here. That works because the socket holds what is written:
// both replies are queued before the client exists, and the client's requests are read after it
// has gone.
TEST(OfferedEnd, TheEndsVersionPicksTheIsInCacheForm) {
    const struct {
        uint32_t version;
        uint32_t request;
    } rows[] = {{12, rymsg::CacheIsInCache12}, {13, rymsg::CacheIsInCache13}, {0x1002, rymsg::CacheIsInCacheAux}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        PeerEnd peer("offered-sn", row.version);
        FSIIsInCacheRep reply;
        reply.answer = 1;
        peer.send(rymsg::CacheIsInCacheReply, reply);
        // Answered ahead, so that the client's disconnect does not wait for it.
        ASSERT_FALSE(peer.net.SendControl(rymsg::SessionDisconnectReply, nullptr, 5).IsError());
        {
            RemoteIndexCache cache("offered-sn", false, 1, "c1", TCacheTape);
            ASSERT_TRUE(cache.isAttached());
            EXPECT_EQ(1, cache.check(2, 11, 9));
        }
        // The inner block has ended the client by now, so its two messages wait in the order sent:
        // the question first, then the disconnect.
        EXPECT_EQ(row.request, peer.nextId());
        EXPECT_EQ(rymsg::SessionDisconnect, peer.nextId());
    }
}

TEST(OfferedEnd, AnEndIsTakenOnceAndAWithdrawnEndIsClosed) {
    int ends[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
    // Only ends[0] is handed over. The other end stays with the test, which closes it itself.
    rynet::offerSessionEnd("once", ends[0], 14);
    rynet::withdrawSessionEnd("once");
    // F_GETFD gives -1 for a number that is not open. Nothing may open a descriptor between the
    // withdrawal and this check, since the kernel hands out the lowest free number and the closed
    // one could be in use again.
    EXPECT_EQ(-1, ::fcntl(ends[0], F_GETFD));   // closed with the withdrawal
    ::close(ends[1]);
    int fd = -1;
    uint32_t version = 0;
    EXPECT_FALSE(rynet::takeOfferedSessionEnd("once", fd, version));
}

// The media server's byte stream of each seed, captured from its end of a socket pair.
std::string stream(uint32_t version, const std::function<void(CRyNetwork&)>& script) {
    int ends[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
    rynet::offerSessionEnd("seed", ends[0], version);
    CRyNetwork net;
    bool aborted = false;
    EXPECT_FALSE(net.Attach_RemoteDLL("seed", remoteIndexLibrary(), "t", 5, &aborted).IsError());
    // The script writes everything before the first read below, so a seed's whole stream has to
    // fit into the socket's buffer.
    script(net);
    // The read loop stops only at end of stream or on an error, and end of stream needs the
    // writing end closed. Without the reset first, the loop would wait for more bytes.
    net.Reset();
    std::string bytes;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(ends[1], chunk, sizeof chunk)) > 0) bytes.append(chunk, size_t(n));
    ::close(ends[1]);
    return bytes;
}

// A failed ASSERT returns from put only: the script goes on with its next message, and the test
// still counts as failed.
template <typename T>
void put(CRyNetwork& net, uint32_t id, T& record) {
    rysDatabuf_v2 buffer;
    buffer.setExternalBuffer(&record, sizeof record);
    ASSERT_FALSE(net.SendXDRMessage(id, buffer, 0, 5).IsError());
}

// A status other than 0 refuses the pull, so a script that sends one has no files to follow it.
void ack(CRyNetwork& net, int32_t status) {
    FSICacheAck a;
    a.status = status;
    put(net, rymsg::CachePullAck, a);
}

// One file is a create, its data frames and a close. A size of 3 * kCacheDataBytes + 17 makes four
// frames, the last of 17 bytes, and a size of 0 makes none. Among the seeds, closeFlags is 2 on
// the last file of a pull and 0 on those before it.
void file(CRyNetwork& net, const char* senderPath, size_t bytes, uint64_t closeFlags) {
    FSICacheCreate c;
    c.path = const_cast<char*>(senderPath);
    put(net, rymsg::CacheFileCreate, c);
    // One record serves all frames, so after a short last frame `data` still holds bytes of the
    // frame before; `length` says how many count.
    auto d = std::make_unique<FSICacheData>();
    for (size_t at = 0; at < bytes; at += kCacheDataBytes) {
        d->length = std::min<size_t>(kCacheDataBytes, bytes - at);
        std::memset(d->data, 'a' + int(at % 26), d->length);
        put(net, rymsg::CacheFileData, *d);
    }
    FSICacheClose close;
    close.flags = closeFlags;
    put(net, rymsg::CacheFileClose, close);
}

// Run with IDX_REPLY_SEEDS=<folder> to write fuzz/corpus/index_cache_replies again.
TEST(OfferedEnd, DISABLED_WriteReplySeeds) {
    const char* folder = getenv("IDX_REPLY_SEEDS");
    // Without the folder the test stops here, before a null pointer reaches std::string.
    ASSERT_NE(nullptr, folder);
    // The first byte is the request (0 is-in-cache, 1 pull, 2 archive-file information,
    // 3 delete, 4 restart strings, 5 page-cache time), the second the version's index.
    auto seed = [&](const std::string& name, char request, char versionIndex, uint32_t version,
                    const std::function<void(CRyNetwork&)>& script) {
        // The braces matter: std::string{1, 4} is the two bytes 1 and 4, while parentheses would
        // mean one byte of value 4.
        idxtest::writeFile(std::string(folder) + "/" + name,
                           std::string{request, versionIndex} + stream(version, script));
    };
    // The version index has to agree with the version the stream is made for: 0 is 12, 1 is 13, 2
    // is 14, 3 is 0x1001 and 4 is 0x1002.
    seed("check_in_cache_v12", 0, 0, 12, [](CRyNetwork& n) {
        FSIIsInCacheRep r;
        r.answer = 1;
        put(n, rymsg::CacheIsInCacheReply, r);
    });
    seed("check_wrong_reply_v1001", 0, 3, 0x1001, [](CRyNetwork& n) {
        FSICacheAck a;
        put(n, rymsg::CachePullAck, a);
    });
    seed("pull_two_files_v1002", 1, 4, 0x1002, [](CRyNetwork& n) {
        ack(n, 0);
        file(n, "x\\a.idx", 5000, 0);
        file(n, "b.idx", 10, 2);
    });
    seed("pull_two_files_v13", 1, 1, 13, [](CRyNetwork& n) {
        ack(n, 0);
        file(n, "c:\\idx\\a.idx", 100, 0);
        file(n, "/r/s/t.idx", 0, 2);
    });
    // A table as a cache holds it: its data file over several data frames, then its index.
    seed("pull_data_file_with_index_v1002", 1, 4, 0x1002, [](CRyNetwork& n) {
        ack(n, 0);
        file(n, "x\\Catalog.dat", 3 * kCacheDataBytes + 17, 0);
        file(n, "x\\Catalog.idx", 512, 2);
    });
    seed("pull_refused_ack", 1, 4, 0x1002, [](CRyNetwork& n) { ack(n, 5); });
    // With a backslash in the path, the part after the last one names the file: "x\\../../evil"
    // leaves "../../evil", and "x\\" leaves nothing.
    const struct {
        const char* name;
        const char* senderPath;
    } hostile[] = {{"climbs", "x\\../../evil"}, {"absolute", "x\\/abs/evil"}, {"climbs_inside", "x\\a/../../evil"},
                   {"dot_dot", ".."}, {"empty_after_backslash", "x\\"}};
    // Capturing `h` by reference is fine because seed runs the script before it returns.
    for (const auto& h : hostile)
        seed(std::string("pull_hostile_") + h.name, 1, 4, 0x1002, [&h](CRyNetwork& n) {
            ack(n, 0);
            file(n, h.senderPath, 20, 2);
        });
    // The file is created but gets neither data nor close, so the stream ends inside an open file.
    seed("pull_abort_mid_file", 1, 2, 14, [](CRyNetwork& n) {
        ack(n, 0);
        FSICacheCreate c;
        c.path = const_cast<char*>("a.idx");
        put(n, rymsg::CacheFileCreate, c);
        rysStatus s;
        n.SendControl(rymsg::SessionAbort, &s, 5);
    });
    // The second metadata value is null, and the second item sets nothing but its path, so the
    // reply also covers absent parts. The response points into these local arrays, which must live
    // until put returns.
    seed("fetch_items_v1002", 2, 4, 0x1002, [](CRyNetwork& n) {
        FSIArchFileInfoMetaData meta[2];
        meta[0].type = 1, meta[0].value = const_cast<char*>("m1");
        meta[1].type = 2, meta[1].value = nullptr;
        FSIArchFileInfoItem items[2];
        items[0].path = const_cast<char*>("/data/a.txt"), items[0].time = 7, items[0].jobId = 9;
        items[0].metaDataCount = 2, items[0].metaData = meta;
        items[1].path = const_cast<char*>("/data/b.txt");
        FSIArchFileInfoResp r;
        r.itemCount = 2, r.items = items;
        put(n, rymsg::CacheArchFileInfoReplyAux, r);
    });
    seed("fetch_no_match_v14", 2, 2, 14, [](CRyNetwork& n) {
        FSIArchFileInfoResp r;
        r.status = -4;
        put(n, rymsg::CacheArchFileInfoReply, r);
    });
    seed("delete_v1002", 3, 4, 0x1002, [](CRyNetwork& n) {
        FSIRIDeleteFileIndexResp r;
        put(n, rymsg::CacheDeleteReply, r);
    });
    seed("restart_strings_v1002", 4, 4, 0x1002, [](CRyNetwork& n) {
        char* strings[] = {const_cast<char*>("one"), const_cast<char*>("two")};
        FSIRIRestartStringsArrayResp r;
        r.flags = 2, r.count = 2, r.strings = strings;
        put(n, rymsg::CacheRestartStringsReply, r);
    });
    // A negative time is the failure form of this reply and brings the error text with it.
    seed("page_cache_time_v1002", 5, 4, 0x1002, [](CRyNetwork& n) {
        FSIGetPageCacheLastImageTimeResp r;
        r.time = -3, r.errorText = const_cast<char*>("no image");
        put(n, rymsg::CachePageCacheTimeReply, r);
    });
}

} // namespace
