// The site a job-metadata test runs against: application 2:3 of type 11 on client c1 (id 42),
// job 7 with archive files 7, 3 and 9 on media server "ms1", a temporary folder of its own,
// and on loopback the media server "mdsn" whose index keeper takes what index-version-2
// streams log and answers browses, and the central server "mdhq" whose browse router sends
// browses there and whose version answer is index version 2. The clock runs fast for the
// sessions' waits, but its wall time stands still, so that times and time GUIDs repeat; a
// fake clock stays at hand for tests of sleeps.
#pragma once

#include "base/COzError.h"
#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "daverudifc/IndexingConnection.h"
#include "sim/BrowseRouterPeer.h"
#include "sim/IndexKeeper.h"
#include "sim/PeerServer.h"
#include "sim/StoredProcedures.h"
#include "support/ScaledClock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace mdtest {

// Waits pass a hundred times as fast as real time, so that a loaded machine does not run a
// protocol wait out (a 60-s wait is 0.6 s of real time); the wall clock stands at a fixed second.
class SiteClock : public idxtest::ScaledClock {
public:
    explicit SiteClock(time_t wall) : ScaledClock(100), wall_(wall) {}
    time_t wallSeconds() override { return wall_; }

private:
    time_t wall_;
};

sim::IndexServerTarget targetOn(const sim::PeerServer& mediaServer);

class StoreFixture : public ::testing::Test {
protected:
    StoreFixture();
    ~StoreFixture() override;
    void TearDown() override;

    // A local file of the temporary test folder with the content.
    std::string localFile(const std::string& name, const std::string& content);
    static long number(const COzError& err) { return err.details() ? err.details()->number : 0; }
    // The media server's name as the central server gives it to a job.
    std::string ms() const { return mediaServer.mangledName(); }
    // The collapsed paths of the records the keeper took, in arrival order.
    std::vector<std::string> recordPaths() const;
    // The operations of the keeper's calls, in order ("InitLogging", "LogRecord", ...).
    std::vector<std::string> callOps() const;
    // Whether a stream ended its backup as completed at the keeper.
    bool finishedCompleted() const;
    // An entry the keeper holds, as a browse lists it: its metadata read back.
    struct KeptView {
        bool found = false, directory = false, hasText = false;
        std::string text, objectGuid, parentGuid, timeGuid, dbName;
    };
    KeptView kept(const std::string& path);
    // A version-2 stream of job 7 on the media server, its archive file (2,5,3) announced.
    std::unique_ptr<IndexingConnection> openStream();

    idxtest::TempDir dir;
    ryclock::FakeClock clock{1700000000};
    SiteClock siteClock{1700000000};
    ryclock::ScopedClock scopedClock{&siteClock};
    std::unique_ptr<ryconfig::ScopedValue> tempFolder;
    std::unique_ptr<ryconfig::ScopedValue> runFolder;
    sim::StoredProcedures procedures;
    sim::PeerServer mediaServer{"mdsn"};
    idxtest::TempDir keeperDir;
    sim::IndexKeeper keeper{mediaServer, keeperDir.file("index")};
    sim::PeerServer central{"mdhq"};
    sim::BrowseRouterPeer router{central, targetOn(mediaServer)};
    ryconfig::ScopedValue centralHost{"Platform4", "sHelmkeeperHostName", "mdhq"};
    ryconfig::ScopedValue centralClient{"Platform4", "sHelmkeeperClientName", "mdhq"};
};

} // namespace mdtest
