// A backup stream's IndexingConnection against the update-index peer (index version 1) or the
// recording index-version-2 logging client, with the site of support/AppPropsSite.h and the
// version answer of a stored procedure that counts its calls.
#pragma once

#include "UpdateIndexFixture.h"
#include "support/AppPropsSite.h"

#include "sim/StoredProcedures.h"
#include "site/I2LoggingClient.h"
#include "site/JobManager.h"
#include "site/RYMMSnapAPI.h"

#include <cstring>

namespace uitest {

// An entry header that the record stream takes: magic set, a regular file unless `mode` says.
inline ZBFileHeader entry(const std::string& name, uint64_t mode = 0x8124) {
    ZBFileHeader header;
    header.magic = kZBFileHeaderMagic;
    header.mode = mode;
    std::strncpy(header.name, name.c_str(), sizeof header.name - 1);
    header.nameLength = uint32_t(name.size());
    return header;
}

// Queues one metadata value of `type` (value length as the codec fills it unless given).
inline void queue(IndexingConnection& connection, uint32_t type, const char* value, uint32_t valueLength = 0) {
    IndexMetaDataStruct header;
    header.magic = 0x5599AA44;
    header.version = 2;
    header.type = type;
    header.valueLength = valueLength ? valueLength : uint32_t(std::strlen(value) + 1);
    connection.sendMetaDataInfo(header, const_cast<char*>(value));
}

constexpr uint32_t kVersionTag = Indexing::GetIndexingVersionReq::Tag;

class IndexingConnectionTest : public UpdateIndexTest {
protected:
    IndexingConnectionTest() {
        idxtest::loadSite();
        // Loading the site clears every value set before it: the answer wait set again, so that
        // the next wait reads the 300 s and not the 10800-s default.
        ackTimeoutAfterSite.emplace("Ryd", "nINDEXINGBUSYTIMEOUT", 1);
        UIMessage::resetAckTimeout();
        I2::LoggingCalls::clear();
        rysite::JobManager::instance().clear();
        rysite::SnapIndexSN::clear();
        mangled = server.mangledName();
    }
    ~IndexingConnectionTest() override {
        I2::LoggingCalls::clear();
        rysite::JobManager::instance().clear();
        rysite::SnapIndexSN::clear();
        idxtest::unloadSite();
        ackTimeoutAfterSite.reset();
    }
    void answer(int version, int idxAppType = 9) {
        procedures.answer(kVersionTag, idxtest::versionReply(version, 0, "", idxAppType));
    }
    // A stream of job 12 for the database subclient (application 11, type 22).
    int initialize(IndexingConnection& connection, unsigned long long options = 0, const char* token = "12:1:1") {
        return connection.initialize(2, idxtest::kDatabaseApp, 22, 1, token, mangled.c_str(), "uisn", options);
    }

    // Returns once the peer holds everything sent so far: messages without acknowledgment are
    // taken in order before a report that waits for one. The report is tagged, so it changes
    // no offset of the stream.
    static void sync(IndexingConnection& connection) {
        ASSERT_EQ(0, connection.updateRestartInfoDataMoverOnly(0, "INVALID_AFILE_OFFSET", 0));
    }

    sim::StoredProcedures procedures;
    std::string mangled;
    std::optional<ryconfig::ScopedValue> ackTimeoutAfterSite; // see the constructor
};

} // namespace uitest
