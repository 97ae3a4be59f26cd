// Browse replies from arbitrary XML text through the reply reader in both modes: no crash;
// in container mode every child and file name is one usable path component; in file mode
// the one output file in a private temporary folder is all that is written there.
#include "Indexing/Metadata/BrowseReplyReader.h"
#include "ScratchFolder.h"
#include "log/RyLogBackend.h"

#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

const std::string& folder() { return fuzzscratch::folder("idxfuzz-reply"); }

bool usable(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

size_t entriesInFolder() {
    size_t n = 0;
    if (DIR* d = opendir(folder().c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
        closedir(d);
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (rylog::setFileOutput(false), true);
    (void)quiet;
    std::unique_ptr<KZMessageBase> message(
        KZMessageBase::createFromXml(std::string(reinterpret_cast<const char*>(data), size)));
    if (!message) return 0;
    auto container = boost::make_shared<JobInfoMetadataContainer>();
    BrowseReplyReader containerReader(container);
    containerReader.processResp(message.get());
    for (const auto& child : container->children)
        if (!usable(child.first) || child.second->name != child.first) abort();
    for (const auto& file : container->files)
        if (!usable(file.first)) abort();

    const std::string out = folder() + "/out";
    BrowseReplyReader fileReader(out);
    fileReader.processResp(message.get());
    if (entriesInFolder() > 1) abort();
    if (!fileReader.wroteFile() && fileReader.getLastError().IsError() && access(out.c_str(), F_OK) == 0) abort();
    unlink(out.c_str());
    return 0;
}
