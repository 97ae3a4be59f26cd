// The waits of the indexing-service road on the recording clock (a protocol second lasts a
// real millisecond): a pool that never yields, replies that do not come in time or come with
// another id, a started message that never comes, and a dead service that streams still use.
#include "SharedRoadsFixture.h"

#include "net/RyNetworkPool.h"
#include "xml/Indexing.h"

#include <algorithm>

namespace {

using uitest::SharedRoadsTest;

class ServiceWaits : public SharedRoadsTest {
protected:
    // A pool of one attached session to `service`.
    std::unique_ptr<RyNetworkPool> poolFor(const std::string& service) {
        auto pool = std::make_unique<RyNetworkPool>();
        std::string host = server.mangledName();
        EXPECT_FALSE(pool->initNetworkPool(service.c_str(), host.c_str(), "client1", 60, 120, 1, 1, 1).IsError());
        return pool;
    }
    int64_t sleepsOf(int64_t ms) {
        auto sleeps = clock.sleeps();
        return std::count(sleeps.begin(), sleeps.end(), ms);
    }
};

TEST_F(ServiceWaits, APoolThatNeverYieldsFailsAfterElevenTries) {
    services.markRunning("IndexingService_1");
    std::unique_ptr<RyNetworkPool> pool = poolFor("IndexingService_1");
    CRyNetwork* held = nullptr;
    ASSERT_FALSE(pool->getSessionObject(held).IsError()); // the only session, kept
    services.stop("IndexingService_1");                  // no new session can be attached

    UIConnection connection;
    UIConnectionProbe::pooled(connection, pool.get());
    CRyNetwork* pooled = reinterpret_cast<CRyNetwork*>(1);
    EXPECT_FALSE(connection.getSessionFromPool(pooled));
    EXPECT_EQ(nullptr, pooled);
    EXPECT_EQ(11, sleepsOf(5000));
    EXPECT_EQ(11u, capture.count("Failed to get session object from RySessionPool in attempt"));
    EXPECT_TRUE(capture.contains("in attempt[11]"));

    UIConnectionProbe::pooled(connection, nullptr);
    EXPECT_FALSE(connection.getSessionFromPool(pooled));
    EXPECT_TRUE(capture.contains("RYSessionPool is not initialized"));
    pool->releaseSessionObject(held);
}

TEST_F(ServiceWaits, RepliesThatDoNotComeOrComeWrong) {
    // The service reads every message; it answers an init with a message of another id and
    // nothing else at all.
    server.onService("IndexingService_9", [](sim::PeerSession& s) {
        for (;;) {
            sim::Received r;
            if (!s.receiveUnlessGone(r, -1) || rymsg::isSessionControl(r.id())) return;
            if (r.id() == rymsg::UiInit80) s.send(rymsg::UiAck70, FSIUpdateIndexAck70());
        }
    });
    std::unique_ptr<RyNetworkPool> pool = poolFor("IndexingService_9");
    UIConnection connection;
    UIConnectionProbe::pooled(connection, pool.get(), 9);

    // XML: a reply that does not come in time is no failure; the caller sees no reply.
    Indexing::BackupDone done;
    done.setint64(1, 5);
    KZMessageBase* reply = reinterpret_cast<KZMessageBase*>(1);
    int64_t before = clock.nowMs();
    EXPECT_TRUE(connection.sendXMLMessageToIndexingService(&done, &reply, nullptr));
    EXPECT_EQ(nullptr, reply);
    EXPECT_GE(clock.nowMs() - before, 1800 * 1000);

    // Binary: a time-out fails; so does another id, whose message is freed.
    FSIUpdateIndexAck80 ack;
    rysDatabuf_v2 in;
    in.setExternalBuffer(&ack, sizeof ack);
    FSIUpdateIndexOffset90 offset;
    rysDatabuf_v2 offsetOut;
    offsetOut.setExternalBuffer(&offset, sizeof offset);
    EXPECT_FALSE(connection.sendXDRMessageToIndexingService(&offsetOut, rymsg::UiOffset90, 0, rymsg::UiAck80, &in,
                                                            nullptr));
    EXPECT_TRUE(capture.contains("receive timeout occurred while waiting for msg"));
    FSIUpdateIndexInit80 init;
    rysDatabuf_v2 initOut;
    initOut.setExternalBuffer(&init, sizeof init);
    EXPECT_FALSE(connection.sendXDRMessageToIndexingService(&initOut, rymsg::UiInit80, 0, rymsg::UiAck80, &in, nullptr));
    EXPECT_TRUE(capture.contains("Incorrect response was received"));
    EXPECT_TRUE(connection.hasSendFailed());

    // Without a reply id nothing is awaited; a kept session is handed out.
    CRyNetwork* kept = nullptr;
    EXPECT_TRUE(connection.sendXDRMessageToIndexingService(&offsetOut, rymsg::UiOffset90, 0, 0, &in, &kept));
    ASSERT_NE(nullptr, kept);
    EXPECT_TRUE(connection.releaseSessionToPool(kept));
}

// Job 5's answers come 100 protocol seconds after the helpers gave up waiting. The session that
// waited goes, so job 6's request, on whatever session the pool gives next, reads its own.
TEST_F(ServiceWaits, ALateReplyNeverAnswersTheNextRequest) {
    const int64_t lateMs = (int64_t(UIConnection::xmlReplyTimeoutSec()) + 100) * 1000;
    ASSERT_EQ(UIConnection::xmlReplyTimeoutSec(), UIConnection::xdrReplyTimeoutSec());
    server.onService("IndexingService_8", [lateMs](sim::PeerSession& s) {
        try {
            for (;;) {
                sim::Received r;
                if (!s.receiveUnlessGone(r, -1) || rymsg::isSessionControl(r.id())) return;
                if (r.isXml()) {
                    std::unique_ptr<KZMessageBase> done(KZMessageBase::createFromXml(r.xml()));
                    const long long job = done ? done->getint64(1) : 0;
                    if (job == 5) ryclock::sleepMs(lateMs);
                    Indexing::BackupDoneAck ack;
                    ack.setint64(1, job);   // which job's answer it is, for the test to see
                    s.sendMessage(ack);
                } else if (r.id() == rymsg::UiOffset90) {
                    const uint64_t job = r.as<FSIUpdateIndexOffset90>().jobId;
                    if (job == 5) ryclock::sleepMs(lateMs);
                    FSIUpdateIndexAck80 ack;
                    ack.jobId = job;
                    s.send(rymsg::UiAck80, ack);
                }
            }
        } catch (const sim::ScriptError&) {
            // The late answer met a session the client had already closed.
        }
    });
    std::unique_ptr<RyNetworkPool> pool = poolFor("IndexingService_8");
    UIConnection connection;
    UIConnectionProbe::pooled(connection, pool.get(), 8);

    // The XML helper.
    for (long long job : {5, 6}) {
        Indexing::BackupDone done;
        done.setint64(1, job);
        KZMessageBase* received = nullptr;
        EXPECT_TRUE(connection.sendXMLMessageToIndexingService(&done, &received, nullptr)) << job;
        std::unique_ptr<KZMessageBase> reply(received);
        if (job == 5) {
            EXPECT_EQ(nullptr, reply);
        } else {
            ASSERT_NE(nullptr, reply);
            EXPECT_EQ(6, reply->getint64(1)) << "job 6 read job 5's late answer";
        }
    }

    // The binary helper.
    for (uint64_t job : {5u, 6u}) {
        FSIUpdateIndexOffset90 offset;
        offset.jobId = job;
        rysDatabuf_v2 out;
        out.setExternalBuffer(&offset, sizeof offset);
        FSIUpdateIndexAck80 ack;
        rysDatabuf_v2 in;
        in.setExternalBuffer(&ack, sizeof ack);
        const bool answered =
            connection.sendXDRMessageToIndexingService(&out, rymsg::UiOffset90, 0, rymsg::UiAck80, &in, nullptr);
        EXPECT_EQ(job == 6, answered) << job;
        if (job == 6) {
            EXPECT_EQ(6u, ack.jobId) << "job 6 read job 5's late answer";
        }
    }
}

TEST_F(ServiceWaits, AStartThatIsNotAnsweredFails) {
    struct Row {
        sim::IndexingServicePeer::StartedReply reply;
        const char* line;
    };
    const Row rows[] = {
        {sim::IndexingServicePeer::Silence, "Timeout while waiting for IndexingService to start"},
        {sim::IndexingServicePeer::OtherMessage, "instead of Indexing::Tag_IndexingServiceStarted."},
    };
    std::string host = server.mangledName();
    for (const Row& row : rows) {
        capture.clear();
        services.setStartedReply(row.reply);
        UIConnection connection;
        connection.setUnixMode(false);
        int64_t before = clock.nowMs();
        EXPECT_EQ(-1, connection.startIndexingService(host.c_str(), 7, 1));
        EXPECT_TRUE(capture.contains(row.line)) << row.line;
        if (row.reply == sim::IndexingServicePeer::Silence) {
            EXPECT_GE(clock.nowMs() - before, 300 * 1000);
        }
        EXPECT_TRUE(UIConnection::m_connectionlst.empty());
        EXPECT_FALSE(connection.isConnected());
    }
    EXPECT_EQ(2u, services.launches().size());
}

TEST_F(ServiceWaits, ADeadServiceIsRelaunchedOnlyWithoutStreams) {
    std::string host = server.mangledName();
    IndexingServiceInfo& entry = UIConnection::m_connectionlst[1];
    entry.serviceName = "IndexingService_1";
    entry.isRunning = true;
    entry.numConnections = 1;
    entry.jobs[60].numStreams = 1;

    UIConnection refused;
    refused.setUnixMode(false);
    EXPECT_EQ(-1, refused.checkIfIndexingServiceIsRunning(host.c_str(), 61, 1));
    EXPECT_TRUE(capture.contains("Service [IndexingService_1] is not running on SN, cannot restart as other jobs are "
                                 "still connected to it."));
    EXPECT_TRUE(capture.contains("Failed to attach to [IndexingService_1] with error"));
    EXPECT_FALSE(entry.isRunning);
    EXPECT_TRUE(services.launches().empty());

    entry.numConnections = 0;
    entry.jobs.clear();
    UIConnectionPtr ptr;
    auto* relaunched = new UIConnection;
    ptr.set(relaunched);
    relaunched->setUnixMode(false);
    EXPECT_EQ(0, relaunched->checkIfIndexingServiceIsRunning(host.c_str(), 61, 1));
    EXPECT_EQ(std::vector<std::string>{"-serviceName IndexingService_1"}, services.launches());
    EXPECT_TRUE(entry.isRunning);
    EXPECT_EQ(1u, entry.numConnections);
    EXPECT_EQ(1, entry.poolAcquireCount);
    EXPECT_TRUE(relaunched->isConnected());
    ptr.freeConnection(61, true);
    EXPECT_EQ(0, entry.poolAcquireCount);
}

} // namespace
