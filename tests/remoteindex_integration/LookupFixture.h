// A media server's remote index library on loopback and a site that names it: application
// (2, 11) of client7, type 29, whose subclient look-up finds the simulated media server.
#pragma once

#include "remoteIndexOps.h"
#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "net/NetTestSupport.h"
#include "site/ArchiveDatabase.h"
#include "site/JobManager.h"
#include "sim/RemoteIndexLibraryPeer.h"
#include "support/TestSupport.h"
#include "xml/Common.h"
#include "xml/IdxMetadata.h"
#include "xml/databrowse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace lookuptest {

using sim::RemoteIndexReply;

const char* const kSite = R"(
[Clients]
client7=42

[Applications]
2:11=client7|File System||set|default|29

[Platform4]
sHelmkeeperHostName=cs1
)";

// One found item as the media server describes it.
inline databrowse::BrowseItem item(const std::string& path, int64_t validity = -1, uint32_t archFile = 7) {
    databrowse::BrowseItem b;
    b.setstring(7, path);
    b.getobject(23, 18, 3)->setint64(0, 2);
    b.setint64(24, 5);
    b.setint64(25, archFile);
    b.setint64(26, 4096);
    b.setint64(3, 1234);
    b.setint64(28, 0x20);
    b.setint64(21, 1700000000);
    if (validity >= 0) b.getobject<databrowse::ItemFlags>(1)->setint64(3, validity);
    b.getobject<IdxMetadata::IdxMetaData>(27)->setstring(43, "turbo-" + path);
    return b;
}

// A reply batch of the items; `last` sets field 2.
inline RemoteIndexReply batch(const std::vector<databrowse::BrowseItem>& items, bool last) {
    Indexing::FetchIndexInfoResp resp;
    std::vector<databrowse::BrowseItem>* list = resp.getlist<databrowse::BrowseItem>(1, true);
    *list = items;
    if (last) resp.setint64(2, 1);
    return RemoteIndexReply::send(resp);
}

// Keeps every batch a look-up hands over.
class CollectingSink : public FetchIndexInfoSendRes {
public:
    int function(FetchIndexInfoResp* b) override {
        EXPECT_FALSE(b->isLast);   // set only after the sink ran
        batches.push_back(*b);
        return result;
    }
    std::vector<FetchIndexInfoResp> batches;
    int result = 0;
};

// A reply that holds the library's session thread, reading nothing more, the first time it
// runs: until the test lets it go, or for `pauseMs` of the clock when given. Later runs pass.
// The reply shares the state, so a library thread still leaving the hold outlives the Hold.
class Hold {
public:
    explicit Hold(int64_t pauseMs = -1) : state_(std::make_shared<State>()) { state_->pauseMs = pauseMs; }
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    RemoteIndexReply reply() {
        return RemoteIndexReply::answer([state = state_](sim::PeerSession&, const sim::RemoteIndexRequest&) {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (state->entered) return true;
            state->entered = true;
            state->changed.notify_all();
            const int64_t realMs =
                state->pauseMs >= 0 ? ryclock::current().realMsFor(state->pauseMs) : int64_t(120000);
            state->changed.wait_for(lock, std::chrono::milliseconds(realMs), [&] { return state->released; });
            return true;
        });
    }
    bool awaitEntered() {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(60), [this] { return state_->entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        int64_t pauseMs = -1;
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

class LookupTest : public ::testing::Test {
protected:
    LookupTest() : server("simsn"), library(server) {
        ryconfig::Store::instance().loadText(kSite);
        rysite::ArchiveDatabase::instance().clear();
        rysite::ArchiveDatabase::instance().load("spoolnode job=0 op=12 level=0 app=11 type=0 name=" +
                                                 server.mangledName());
        rysite::JobManager::instance().clear();
    }
    ~LookupTest() override {
        rysite::ArchiveDatabase::instance().clear();
        ryconfig::Store::instance().loadText("");
        EvEvent::setProcessJobId(0);
    }
    void TearDown() override {
        EXPECT_TRUE(server.failures().empty()) << ::testing::PrintToString(server.failures());
    }
    std::string name() const { return server.mangledName(); }
    // Runs the rest of the test on `clock`. The fixture keeps the clock until the server has
    // stopped, since the peer's session threads may still be reading it.
    template <class ClockType>
    ClockType& useClock(std::unique_ptr<ClockType> clock) {
        ClockType& installed = *clock;
        clock_ = std::move(clock);
        scoped_ = std::make_unique<ryclock::ScopedClock>(clock_.get());
        return installed;
    }

    std::unique_ptr<ryclock::Clock> clock_;   // first: it outlives the server's threads
    sim::PeerServer server;
    sim::RemoteIndexLibraryPeer library;
    idxtest::TempDir dir;
    std::unique_ptr<ryclock::ScopedClock> scoped_;
};

} // namespace lookuptest
