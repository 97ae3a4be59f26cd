// Remote index sessions against a simulated remote index library: the GUID stream of a
// synthetic full and the image-mode check, as the library sees them on the wire.
#include "remoteIndexOps.h"
#include "config/ConfigStore.h"
#include "sim/RemoteIndexLibraryPeer.h"
#include "support/TestSupport.h"
#include "xml/Common.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using sim::RemoteIndexReply;

// Runs the real client classes against a library simulated behind a local peer server. Tests
// script the replies first, then make the calls, then read back the requests the library recorded.
class RemoteIndexSession : public ::testing::Test {
protected:
    RemoteIndexSession() : server("simsn"), library(server) {}
    void TearDown() override {
        // Session objects are locals of the test bodies, so they are destroyed by now and their
        // connections are closing. Waiting for all sessions to end comes first, so that failures
        // noted late by the peer are included in the check below.
        EXPECT_TRUE(server.waitSessionsEnded(library.sessions()));
        EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
    }

    // Sizes of the GUID buffers received, in order, with 0 standing for the end request.
    std::vector<size_t> stream() {
        // A flush that sent an empty buffer would show up here as an extra 0, which is how the
        // tests notice that empty flushes send nothing.
        std::vector<size_t> sizes;
        for (const sim::RemoteIndexRequest& r : library.requests()) {
            uint32_t tag = r.message->getTagID();
            if (tag == Indexing::Tag_TurboSynthFullBuffer) {
                sizes.push_back(r.message->getstringlist(1)->size());
                // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
                // returning void.
                EXPECT_EQ(0, r.message->getint64(2));
            } else if (tag == Indexing::Tag_RemoteIndexBaseEndReq) {
                sizes.push_back(0);
            }
        }
        return sizes;
    }
    // Waits for every request the client sent so far: n requests in all.
    void settle(size_t n) { ASSERT_TRUE(library.waitRequests(n)); }

    // Must stay declared before library: members are built in this order, and library is
    // constructed from server and destroyed before it.
    sim::PeerServer server;
    sim::RemoteIndexLibraryPeer library;
    idxtest::TempDir dir;
};

TEST_F(RemoteIndexSession, InitRequestAndIndexTimeStamp) {
    struct Case {
        const char* name;
        RemoteIndexReply ack;
        int result;
        // The time stamp is parsed from the text whatever the code says: "55" is kept although
        // code 4 makes init fail. Text that is not wholly a number, such as "17x", gives 0 without
        // failing init.
        uint32_t timeStamp;
        // 777777 stands for a code that is absent or does not fit in 32 bits. A code of 1 << 32
        // would otherwise be cut to 0 and pass for success. A code of -2 does fit and appears as
        // 0xFFFFFFFE.
        uint32_t ackCode;
    };
    const Case cases[] = {
        {"numeric text", RemoteIndexReply::ack(0, "1700000000"), 0, 1700000000u, 0},
        {"text not a number", RemoteIndexReply::ack(0, "17x"), 0, 0, 0},
        {"non-zero code", RemoteIndexReply::ack(4, "55"), -1, 55, 4},
        {"no code", RemoteIndexReply::ackWithoutCode("66"), -1, 66, 777777},
        {"a code whose low half is 0", RemoteIndexReply::ack(int64_t(1) << 32, "77"), -1, 77, 777777},
        {"a 32-bit unsigned code", RemoteIndexReply::ack(0xC0000001LL, "88"), -1, 88, 0xC0000001u},
        {"a negative 32-bit code", RemoteIndexReply::ack(-2, "99"), -1, 99, 0xFFFFFFFEu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        library.script(Indexing::Tag_TurboSynthFullInitReq, {c.ack});
        TurboSynthFullGUIDs guids;
        EXPECT_EQ(c.result, guids.init(server.mangledName(), 2, 11, 3, 29, 123456789012ull));
        EXPECT_EQ(c.timeStamp, guids.getIndexTimeStamp());
        EXPECT_EQ(c.ackCode, guids.getAckCode());
    }
    // Filtered by tag, since other requests of the seven sessions may lie between the inits. The
    // count below has to follow the number of rows.
    std::vector<sim::RemoteIndexRequest> inits = library.requests(Indexing::Tag_TurboSynthFullInitReq);
    ASSERT_EQ(7u, inits.size());
    const KZMessageBase& init = *inits[0].message;
    EXPECT_EQ("simsn", init.getstring(1, 1, Indexing::RemoteIndexBaseInitReq::Tag, 0));   // the base part
    // Pairs of field number and expected value. Fields 1, 2, 9 and 10 carry the init arguments 2,
    // 11, 3 and 29; the other three must be 0.
    const int fields[][2] = {{1, 2}, {2, 11}, {8, 0}, {9, 3}, {10, 29}, {12, 0}, {13, 0}};
    for (const auto& f : fields) EXPECT_EQ(f[1], init.getint64(f[0])) << "field " << f[0];
    // The value is above 4294967295, so it arrives intact only if it is carried in 64 bits all the
    // way.
    EXPECT_EQ(123456789012ll, init.getint64(11));
}

TEST_F(RemoteIndexSession, AnAcknowledgementOfAnotherRequestNeverAnswersTheEnd) {
    // The init is answered by another class first; its own acknowledgement follows, unread.
    library.script(Indexing::Tag_TurboSynthFullInitReq,
                   {RemoteIndexReply::send(Indexing::RemoteIndexBaseEndReq()), RemoteIndexReply::ack(0, "1700000000")});
    // Both possible outcomes are covered: if the end did reach the library it would be refused
    // with 5, so only the init's leftover code 0 could turn end() into a success.
    library.script(Indexing::Tag_RemoteIndexBaseEndReq, {RemoteIndexReply::ack(5, "end refused")});
    TurboSynthFullGUIDs guids;
    EXPECT_EQ(-1, guids.init(server.mangledName(), 2, 11, 3, 29, 1));
    // The session was dropped: the end fails rather than read the init's acknowledgement.
    EXPECT_EQ(-1, guids.end());
    EXPECT_NE(0u, guids.getAckCode());
}

// An init the library answered twice (both acknowledgements in one write) leaves a spare one
// waiting while no acknowledgement is due: it never answers the end, which the library refused.
TEST_F(RemoteIndexSession, AnAcknowledgementTwiceNeverAnswersTheEnd) {
    library.script(Indexing::Tag_TurboSynthFullInitReq,
                   {RemoteIndexReply::answer([](sim::PeerSession& s, const sim::RemoteIndexRequest&) {
                       Common::Ack ack;
                       ack.setint64(1, 0);
                       ack.setstring(2, "1700000000");
                       std::string text;
                       ack.serialize(text);
                       // The same text goes out twice in a single send, so the second
                       // acknowledgement is already on its way when init reads the first.
                       s.sendXml(ack.getTagID(), std::vector<std::string>{text, text});
                       return true;
                   })});
    library.script(Indexing::Tag_RemoteIndexBaseEndReq, {RemoteIndexReply::ack(5, "end refused")});
    TurboSynthFullGUIDs guids;
    ASSERT_EQ(0, guids.init(server.mangledName(), 2, 11, 3, 29, 1));
    // The -1 comes from the scripted code 5. Reading the spare acknowledgement, whose code is 0,
    // would have given 0.
    EXPECT_EQ(-1, guids.end());
}

TEST_F(RemoteIndexSession, GuidFileGoesOutInBuffersOf32ThenTheEndRequest) {
    std::string path = dir.file("guids");
    {
        // The inner block closes the stream, so all 70 lines are on disk before the file is read.
        std::ofstream out(path);
        for (int i = 0; i < 70; ++i) out << "guid-" << i << "\n";
    }
    TurboSynthFullGUIDs guids;
    ASSERT_EQ(0, guids.init(server.mangledName(), 2, 11, 0, 29, 7));
    ASSERT_EQ(0, guids.sendGuidsFromFile(path.c_str()));
    // 70 GUIDs make two full buffers of 32 and a rest of 6, which waits here until end() sends it
    // ahead of the end request.
    EXPECT_EQ(6u, guids.bufferedGuids());
    EXPECT_EQ(0, guids.end());
    EXPECT_EQ(0, guids.end());   // the second sends nothing
    // Five requests: the init, three buffers and one end. The library records them on its own side
    // of the connection, so reading the stream without waiting could miss the last ones.
    settle(5);
    EXPECT_EQ((std::vector<size_t>{32, 32, 6, 0}), stream());
    std::vector<sim::RemoteIndexRequest> buffers = library.requests(Indexing::Tag_TurboSynthFullBuffer);
    EXPECT_EQ("guid-0", buffers[0].message->getstringlist(1)->front());
    EXPECT_EQ("guid-69", buffers[2].message->getstringlist(1)->back());
}

TEST_F(RemoteIndexSession, ABufferLeavesWithThe33rdGuid) {
    TurboSynthFullGUIDs guids;
    ASSERT_EQ(0, guids.init(server.mangledName(), 2, 11, 0, 29, 7));
    for (int i = 0; i < 33; ++i) ASSERT_EQ(0, guids.sendGuid("g" + std::to_string(i)));
    // 33 is one full buffer of 32 plus 1 left over, which the first flush sends.
    EXPECT_EQ(1u, guids.bufferedGuids());
    EXPECT_EQ(0, guids.flush());
    EXPECT_EQ(0, guids.flush());   // empty: nothing more
    EXPECT_EQ(0, guids.end());
    settle(4);
    EXPECT_EQ((std::vector<size_t>{32, 1, 0}), stream());
}

TEST_F(RemoteIndexSession, DestructionSendsBufferedGuidsBeforeTheEndRequest) {
    {
        TurboSynthFullGUIDs guids;
        ASSERT_EQ(0, guids.init(server.mangledName(), 2, 11, 0, 29, 7));
        for (int i = 0; i < 5; ++i) guids.sendGuid("g" + std::to_string(i));
    }
    // The closing brace above has run the destructor. Three requests are due: the init, one buffer
    // of 5 and the end.
    settle(3);
    EXPECT_EQ((std::vector<size_t>{5, 0}), stream());
}

TEST_F(RemoteIndexSession, EmptyAndUnreadableGuidFiles) {
    TurboSynthFullGUIDs guids;
    ASSERT_EQ(0, guids.init(server.mangledName(), 2, 11, 0, 29, 7));
    idxtest::writeFile(dir.file("empty"), "");
    // An empty file is a success that buffers nothing, whereas a missing one fails. Neither
    // disturbs the open session, which the next calls go on using.
    EXPECT_EQ(0, guids.sendGuidsFromFile(dir.file("empty").c_str()));
    EXPECT_EQ(-1, guids.sendGuidsFromFile(dir.file("missing").c_str()));
    // A line longer than the line buffer is a read error; what came before it stays buffered.
    idxtest::writeFile(dir.file("long"), "a\n" + std::string(1100, 'x') + "\nb\n");
    EXPECT_EQ(-1, guids.sendGuidsFromFile(dir.file("long").c_str()));
    // Only "a" was taken: reading stops at the long line, so "b" is never reached, and the error
    // does not discard what was buffered.
    EXPECT_EQ(1u, guids.bufferedGuids());
}

TEST_F(RemoteIndexSession, ImageModeByAcknowledgementCode) {
    struct Case {
        const char* name;
        RemoteIndexReply ack;
        int result;
        unsigned timeStamp;
    };
    // Codes 12345 and 23456 give 0, 54321 gives 1 and 65432 gives -2; other codes give -1 but
    // still hand out the time stamp. A full or incremental image whose time stamp cannot be read
    // also becomes -1. The last row has 12345 in its low 32 bits, so a code cut to 32 bits would
    // wrongly count as a full image.
    const Case cases[] = {
        {"full", RemoteIndexReply::ack(12345, "100"), 0, 100},
        {"incremental", RemoteIndexReply::ack(54321, "200"), 1, 200},
        {"page cache", RemoteIndexReply::ack(23456, "300"), 0, 300},
        {"not backed up", RemoteIndexReply::ack(65432, "x"), -2, 0},
        {"another code", RemoteIndexReply::ack(5, "400"), -1, 400},
        {"full without a time stamp", RemoteIndexReply::ack(12345, "abc"), -1, 0},
        {"incremental without a time stamp", RemoteIndexReply::ack(54321, ""), -1, 0},
        {"no code", RemoteIndexReply::ackWithoutCode("500"), -1, 500},
        {"the full-image code past 32 bits", RemoteIndexReply::ack((int64_t(1) << 32) + 12345, "600"), -1, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        library.script(Indexing::Tag_CheckIndexImageModeReq, {c.ack});
        CheckIndexImageMode mode;
        // 99 matches no row, so the rows expecting 0 prove that the output is written even when
        // there is no usable time stamp.
        unsigned timeStamp = 99;
        EXPECT_EQ(c.result, mode.check(server.mangledName(), 2, 11, 29, 7, 1, timeStamp));
        EXPECT_EQ(c.timeStamp, timeStamp);
        EXPECT_EQ(0, mode.end());
    }
    // Neither end() nor destruction sends an end request for a check.
    EXPECT_EQ(0u, library.count(Indexing::Tag_RemoteIndexBaseEndReq));
    EXPECT_EQ(9u, library.count(Indexing::Tag_CheckIndexImageModeReq));
}

TEST_F(RemoteIndexSession, UnresolvableNameFailsBeforeAnyAttach) {
    TurboSynthFullGUIDs guids;
    EXPECT_EQ(-1, guids.init("nosuchclient", 2, 11, 0, 29, 7));
    CheckIndexImageMode mode;
    unsigned timeStamp = 0;
    EXPECT_EQ(-1, mode.check("nosuchclient", 2, 11, 29, 7, 0, timeStamp));
    // The name is resolved before any connection is made, so the library sees no session at all.
    EXPECT_EQ(0u, library.sessions());
}

TEST_F(RemoteIndexSession, MediaServerNamedByItsClientName) {
    // The other successful tests pass a mangled name. Here the bare client name has to be
    // resolved, so it needs both an id and a host for as long as these two scoped values live.
    ryconfig::ScopedValue client("Clients", "simsn", "15");
    ryconfig::ScopedValue host("ClientHostNames", "simsn", "127.0.0.1");
    CheckIndexImageMode mode;
    unsigned timeStamp = 0;
    library.script(Indexing::Tag_CheckIndexImageModeReq, {RemoteIndexReply::ack(12345, "9")});
    EXPECT_EQ(0, mode.check("simsn", 2, 11, 29, 7, 0, timeStamp));
    EXPECT_EQ(9u, timeStamp);
}

} // namespace
