// The site a job-metadata store test runs against: application 2:3 of type 11 on client c1
// (id 42), job 7 with archive files 7, 3 and 9 on media server "ms1", a temporary folder of
// its own, a fake clock and recording update-index connections.
#pragma once

#include "tests/metadata/RecordingConnection.h"
#include "base/COzError.h"
#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace mdtest {

class StoreFixture : public ::testing::Test {
protected:
    StoreFixture();
    ~StoreFixture() override;

    // A local file of the temporary test folder with the content.
    std::string localFile(const std::string& name, const std::string& content);
    static long number(const COzError& err) { return err.details() ? err.details()->number : 0; }

    idxtest::TempDir dir;
    ryclock::FakeClock clock{1700000000};
    ryclock::ScopedClock scopedClock{&clock};
    ScopedRecordingConnections connections;
    std::unique_ptr<ryconfig::ScopedValue> tempFolder;
};

} // namespace mdtest
