/*
 * Adds a remote file cache to the job-metadata site. Each details request gets the same prepared
 * reply naming the cache's media server, while the helpers compute paths in that server's folder
 * and plant files there directly. Key/value texts are written and parsed by CBag, so a test can
 * compare values instead of raw text.
 */
#include "support/MetadataCacheFixture.h"

#include "base/CBag.h"
#include "base/FXPath.h"

#include <filesystem>

namespace mdtest {

CacheSiteFixture::CacheSiteFixture() {
    peer.setServicePack(30);
    answerDetails();
}

void CacheSiteFixture::answerDetails() {
    App::GetRFCDetailsResp details = sim::RemoteFileCacheServer::detailsNaming(peer);
    details.setint64(1, 0); // the job stays the one the client asks for
    KZMessageBase earlier(30, 2323); // an earlier job left files: a merge is carried out
    earlier.setint64(1, 5);
    earlier.setint64(3, 2);
    earlier.setint64(4, 40);
    details.setobject(18, &earlier);
    procedures.answer(App::Tag_GetRFCDetailsReq, details);
}

// The base class checks its own media server; the peer belongs to this class, so its failures are
// checked here.
void CacheSiteFixture::TearDown() {
    StoreFixture::TearDown();
    EXPECT_TRUE(peer.failures().empty()) << ::testing::PrintToString(peer.failures());
}

std::string CacheSiteFixture::cached(uint64_t job, const std::string& name) const {
    return server.folderOf(2, "GUID-3", job) + "/" + name;
}

void CacheSiteFixture::putCached(uint64_t job, const std::string& name, const std::string& content) {
    std::string path = cached(job, name);
    // Neither the job's folder nor the "sub" of a name like "sub/file" need exist yet.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    idxtest::writeFile(path, content);
}

std::string CacheSiteFixture::bagText(const std::map<std::string, std::string>& values) {
    CBag bag;
    for (const auto& v : values) bag.Write(v.first, v.second);
    std::string text;
    bag.GetSerializedData(text);
    return text;
}

std::map<std::string, std::string> CacheSiteFixture::bagOf(const std::string& text) {
    CBag bag;
    EXPECT_FALSE(bag.LoadSerializedData(text).IsError());
    std::map<std::string, std::string> out;
    // out[k] creates the entry before Read fills it, so each key of the bag appears in the result.
    for (const std::string& k : bag.allKeys()) bag.Read(k, out[k]);
    return out;
}

} // namespace mdtest
