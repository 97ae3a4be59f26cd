// A file-list reply of the remote file cache service from arbitrary XML text: every listed
// name that the download's name checks accept lands inside the destination folder.
#include "RyRemoteFileCacheClient.h"
#include "log/RyLogBackend.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

void check(const std::string& name, const std::string& subFolderArg) {
    const std::string destination = "/dest";
    std::string destPath, sub, base;
    if (!RyRemoteFileCacheClient::downloadTarget(name, destination, subFolderArg, destPath, sub, base)) return;
    if (base.empty() || base == "." || base == ".." || sub == "." || sub == "..") abort();
    // The file lands as destPath/<name the peer sends>, which must equal base (or base.rfczip).
    fs::path landing = fs::path(destPath + "/" + base).lexically_normal();
    std::string text = landing.string();
    if (text.compare(0, destination.size() + 1, destination + "/") != 0) abort();
    for (const auto& part : landing)
        if (part == "..") abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (rylog::setFileOutput(false), true);
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<KZMessageBase> reply(KZMessageBase::createFromXml(text));
    if (!reply || reply->getTagID() != Indexing::Tag_RFCListResp) return 0;
    const std::vector<std::string>* names = reply->getstringlist(2, false);
    if (!names) return 0;
    for (const std::string& name : *names) {
        check(name, "");
        check(name, "sub");
    }
    return 0;
}
