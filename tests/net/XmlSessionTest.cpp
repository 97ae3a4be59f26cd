// XML messages over sessions: the remote command that starts a program, a request and its
// typed reply, the on-demand launch with the framework's messages, and refusals.
#include "NetTestSupport.h"

#include "net/RYOnDemandSvcClient.h"
#include "sim/PeerServer.h"
#include "xml/KZMessages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

class XmlSession : public nettest::PeerTest {
protected:
    XmlSession() : PeerTest("xmlsn") {}
};

KZSession::rysExecuteRemoteCommandType startService(const char* program) {
    KZSession::rysExecuteRemoteCommandType command;
    command.setint64(10, 1);
    command.setint64(1, 4);
    command.setstring(6, "-serviceName IndexingService_1");
    command.setstring(2, program);
    return command;
}

// The started program stays on the command's session and says so in an XML message; then a
// request and its reply travel as objects of their classes.
TEST_F(XmlSession, RemoteCommandStartsAProgramThatAnswersOnTheSameSession) {
    std::string arguments;
    peer.onProgram("IndexingService", [&](sim::PeerSession& s) {
        std::unique_ptr<KZMessageBase> command(KZMessageBase::createFromXml(s.attach().name));
        arguments = command ? command->getstring(6) : "";
        s.sendMessage(Indexing::IndexingServiceStarted());
        std::unique_ptr<KZMessageBase> request = s.expectMessage(Indexing::GetIndexCacheDir::Tag);
        Indexing::GetIndexCacheDirResp reply;
        reply.setstring(1, "/cache/job" + std::to_string(request->getint64(1)));
        s.sendMessage(reply);
    });
    KZSession::rysExecuteRemoteCommandType other = startService("createIndex.exe");
    EXPECT_TRUE(session.Attach_RemoteCommand(peer.hostName().c_str(), &other, nullptr, "client1", 120).IsError());

    KZSession::rysExecuteRemoteCommandType command = startService("IndexingService");
    ASSERT_FALSE(session.Attach_RemoteCommand(peer.hostName().c_str(), &command, nullptr, "client1", 120).IsError());
    unsigned long tag = 0;
    KZMessageBase* started = nullptr;
    ASSERT_FALSE(session.ReceiveXMLMessage(&tag, &started, nullptr, 0, 300).IsError());
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(tag, Indexing::IndexingServiceStarted::Tag);
    EXPECT_NE(dynamic_cast<Indexing::IndexingServiceStarted*>(started), nullptr);
    delete started;

    Indexing::GetIndexCacheDir request;
    request.setint64(1, 4711);
    ASSERT_FALSE(session.SendXMLMessage(&request, 0, -1).IsError());
    KZMessageBase* reply = nullptr;
    ASSERT_FALSE(session.ReceiveXMLMessage(&tag, &reply, nullptr, 0, 1800).IsError());
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getTagID(), Indexing::GetIndexCacheDirResp::Tag);
    EXPECT_EQ(reply->getstring(1), "/cache/job4711");
    delete reply;
    EXPECT_EQ(arguments, "-serviceName IndexingService_1");
}

// What a peer sends that is no sound XML message is an error; the session stays in step.
TEST_F(XmlSession, UnsoundRepliesAreErrors) {
    peer.onLibrary("sLNIDXSN", [](sim::PeerSession& s) {
        s.heartbeat("h");                                       // binary where XML is awaited
        s.sendXml(0x30E6A577, "<not xml");                      // malformed text
        std::string text;
        Indexing::IndexingServiceStarted started;
        started.serialize(text);
        s.sendXml(0x30E6A577, text);                            // frame tag and class differ
        s.sendMessage(Indexing::GetIndexCacheDirResp());
    });
    rysExecuteRemoteDllType dll;
    std::strcpy(dll.localName, "sLNIDXSN");
    ASSERT_FALSE(session.Attach_RemoteDLL(peer.hostName().c_str(), dll, "client1", 120).IsError());
    struct Case { const char* name; unsigned long tag; };
    const Case cases[] = {{"binary", rymsg::CreateIndexStatus}, {"malformed", 0x30E6A577}, {"mismatch", 0x30E6A577}};
    for (const Case& c : cases) {
        unsigned long tag = 0;
        KZMessageBase* message = reinterpret_cast<KZMessageBase*>(1);
        EXPECT_TRUE(session.ReceiveXMLMessage(&tag, &message, nullptr, 0, 60).IsError()) << c.name;
        EXPECT_EQ(message, nullptr) << c.name;
        EXPECT_EQ(tag, c.tag) << c.name;
    }
    KZMessageBase* message = nullptr;
    ASSERT_FALSE(session.ReceiveXMLMessage(nullptr, &message, nullptr, 0, 60).IsError());
    delete message;
    EXPECT_TRUE(session.SendXMLMessage(nullptr, 0, 60).IsError());
}

// A long message (its text sent from where it lies, behind its frame header, and read where
// it arrived, in a read buffer that has become a mapping of its own) travels whole both ways,
// and the session stays in step for the short one after.
TEST_F(XmlSession, LongMessagesTravelWholeAndTheSessionStaysInStep) {
    std::string big;
    for (int i = 0; big.size() < (size_t(12) << 20); ++i) big += "line " + std::to_string(i) + " <&>\"'\r\n";
    peer.onLibrary("sLNIDXSN", [](sim::PeerSession& s) {
        std::unique_ptr<KZMessageBase> request = s.expectMessage(Indexing::GetIndexCacheDirResp::Tag);
        Indexing::GetIndexCacheDirResp echo;
        echo.setstring(1, request->getstring(1));
        s.sendMessage(echo);
        Indexing::GetIndexCacheDirResp last;
        last.setstring(1, "after");
        s.sendMessage(last);
    });
    rysExecuteRemoteDllType dll;
    std::strcpy(dll.localName, "sLNIDXSN");
    ASSERT_FALSE(session.Attach_RemoteDLL(peer.hostName().c_str(), dll, "client1", 120).IsError());
    Indexing::GetIndexCacheDirResp request;
    request.setstring(1, big);
    ASSERT_FALSE(session.SendXMLMessage(&request, 0, 120).IsError());
    for (const std::string& expected : {big, std::string("after")}) {
        KZMessageBase* reply = nullptr;
        ASSERT_FALSE(session.ReceiveXMLMessage(nullptr, &reply, nullptr, 0, 120).IsError());
        ASSERT_NE(reply, nullptr);
        EXPECT_TRUE(reply->getstring(1) == expected) << "a text of " << expected.size() << " bytes";
        delete reply;
    }
}

TEST_F(XmlSession, OnDemandLaunchAndAttachWithTheFrameworksMessages) {
    std::string seen;
    peer.onOnDemand("LiveBrowseServer", [&](sim::PeerSession& s) { seen = s.attach().name; });
    peer.registerService("LiveBrowseServer");
    KZSession::LaunchOnDemandServiceReq request;
    request.setstring(1, peer.hostName());
    request.setstring(5, "LiveBrowseServer");
    request.setstring(13, "<browse/>");
    KZSession::LaunchOnDemandServiceDetails details;
    RYOnDemandSvcClient client;
    ASSERT_FALSE(client.SubmitTask(request, details).IsError());
    EXPECT_EQ(details.getstring(5), "LiveBrowseServer");
    ASSERT_FALSE(client.Attach(details, session).IsError());
    EXPECT_FALSE(session.Disconnect(60).IsError());
    expectedSessions = 2;   // the launch and the joined session
    ASSERT_TRUE(peer.waitSessionsEnded(2));
    EXPECT_EQ(seen, "LiveBrowseServer");
    bool launched = false;
    for (const sim::LogEntry& e : peer.log().entries())
        launched |= e.attach == "launch LiveBrowseServer" && e.detail.find("&lt;browse/&gt;") != std::string::npos;
    EXPECT_TRUE(launched);

    request.setstring(5, "RYAppMinningIdxService");   // nobody serves it
    EXPECT_TRUE(client.SubmitTask(request, details).IsError());
}

} // namespace
