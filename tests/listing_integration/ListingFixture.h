// A site for the listing services: the application table and the index-version answer (loaded
// before the central server's names are set), the archive manager's records of one job, the
// simulated central server and index server, and a temporary output folder.
#pragma once

#include "browse_integration/BrowseFixture.h"
#include "log/RyLogBackend.h"
#include "remoteIndexOps/BackedUpItemsListing.h"
#include "sim/ListingReader.h"
#include "sim/StoredProcedures.h"
#include "site/ArchiveDatabase.h"
#include "support/AppPropsSite.h"
#include "support/TestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace listingtest {

using sim::readRecord;

// Loads the application table first: the central server's names set later survive.
struct SiteLoaded {
    SiteLoaded() {
        idxtest::loadSite();
        rylog::setLevel(4);
    }
    ~SiteLoaded() {
        rylog::setLevel(-1);
        rysite::ArchiveDatabase::instance().clear();
        idxtest::unloadSite();
    }
};

constexpr long long kJob = 55;
constexpr unsigned kDomain = 2;

class ListingTest : public SiteLoaded, public browsetest::BrowseTest {
protected:
    ListingTest() { onVersion(2); }

    void onVersion(int version) {
        idxtest::resetAppPropsCache();
        procedures.answer(Indexing::GetIndexingVersionReq::Tag, idxtest::versionReply(version));
    }
    // The job's archive files, as fixture lines of the archive manager's database.
    void archiveFiles(const std::string& lines) { rysite::ArchiveDatabase::instance().load(lines); }
    void serveItems(std::vector<databrowse::BrowseData> items) {
        auto shared = std::make_shared<const std::vector<databrowse::BrowseData>>(std::move(items));
        indexServer.setDefaultScript({sim::BrowseServicePeer::servePages(shared, 2)});
    }

    int listV2(const std::string& tokens, unsigned long long options = 0, const std::string& name = "list.txt",
               std::string folder = "") {
        if (folder.empty()) folder = dir.path();
        return apiGetBackedUpItemsByJobV2(kJob, folder, name, tokens, "unused", kDomain, options, 0, "", nullptr,
                                          nullptr, "", "", "");
    }
    std::string listing(const std::string& name = "list.txt") { return idxtest::readFile(dir.file(name)); }

    sim::StoredProcedures procedures;
    idxtest::TempDir dir;
    rylog::Capture capture;
};

// An item as the index server sends it.
inline databrowse::BrowseData item(const std::string& path, int64_t size, int64_t modTime, int64_t aFile,
                                   int64_t offset = 0, int64_t itemFlags = 0) {
    databrowse::BrowseData data;
    data.setstring(13, path);
    data.setstring(5, path.substr(path.find_last_of("/\\") + 1));
    data.setint64(3, size);
    data.setint64(2, modTime);
    auto* archive = data.getobject<databrowse::ItemArchiveData>(21);
    archive->setint64(12, aFile);
    archive->setint64(13, offset);
    archive->setint64(15, itemFlags);
    return data;
}

inline databrowse::BrowseData link(const std::string& path, const std::string& target, int64_t aFile) {
    databrowse::BrowseData data = item(path, 0, 5, aFile);
    data.setstring(9, target);
    data.getobject<databrowse::ItemFlags>(1)->setint64(6, 1);
    return data;
}

} // namespace listingtest
