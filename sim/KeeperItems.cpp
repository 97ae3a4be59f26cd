#include "sim/KeeperItems.h"

#include "daverudifc/IndexMetaDataHelper.h"
#include "sim/PeerSession.h"
#include "xml/IdxMetadata.h"

namespace sim {

namespace {

// The records of a packed metadata buffer, read into `out` by the codec's `parse`.
template <class Target>
void parseKept(const KeptEntry& entry, Target& out) {
    IndexMetaDataHelper helper;
    std::string bytes = entry.metadata;
    ParseBufferParams params;
    params.buffer = &bytes[0];
    params.length = unsigned(bytes.size());
    if (helper.parseBuffer(params, out) != 0) throw ScriptError("keeper cannot rebuild the metadata of " + entry.path);
}

// The last component of a collapsed path, whose first character is its delimiter ("/" for
// the root itself).
std::string entryName(const std::string& collapsed) {
    if (collapsed.size() <= 1) return collapsed;
    size_t cut = collapsed.rfind(collapsed[0]);
    return cut == std::string::npos ? collapsed : collapsed.substr(cut + 1);
}

} // namespace

void putMetadata(const KeptEntry& entry, databrowse::BrowseData& item) {
    if (!entry.metadata.empty()) parseKept(entry, item);
}

databrowse::BrowseData browseDataOf(const KeptEntry& entry) {
    using namespace browsedata;
    databrowse::BrowseData item;
    databrowse::ItemFlags* flags = item.getobject<databrowse::ItemFlags>(kFlags);
    flags->setint64(kFlagFolder, entry.directory ? 1 : 0);
    if (entry.symlink) flags->setint64(kFlagSymlink, 1);
    item.setint64(kModTime, int64_t(entry.mtime));
    item.setint64(kSize, int64_t(entry.size));
    item.setstring(kName, entryName(entry.path));
    if (entry.symlink) item.setstring(kLinkTarget, entry.link);
    item.setstring(kPath, entry.path);
    item.setint64(kMode, int64_t(entry.mode));
    databrowse::ItemArchiveData* archive = item.getobject<databrowse::ItemArchiveData>(kArchive);
    archive->setint64(kArchiveFile, int64_t(entry.afile[2]));
    archive->setint64(kArchiveOffset, int64_t(entry.offset));
    archive->setint64(kArchiveFlags, int64_t(entry.flags));
    putMetadata(entry, item);
    return item;
}

databrowse::BrowseItem lookupItemOf(const KeptEntry& entry, bool withMetadata) {
    using namespace lookupitem;
    databrowse::BrowseItem item;
    item.setstring(kPath, entry.path);
    item.getobject(kEntity, kEntitySubsystem, kEntityClass)->setint64(kEntityOrbGrid, int64_t(entry.afile[0]));
    item.setint64(kArchiveGroup, int64_t(entry.afile[1]));
    item.setint64(kArchiveFile, int64_t(entry.afile[2]));
    item.setint64(kOffset, int64_t(entry.offset));
    item.setint64(kSize, int64_t(entry.size));
    item.setint64(kItemFlags, int64_t(entry.flags));
    item.setint64(kModTime, int64_t(entry.mtime));
    if (withMetadata && !entry.metadata.empty()) {
        IdxMetadata::IdxMetaData metadata;
        parseKept(entry, metadata);
        item.setobject(kMetadata, &metadata);
    }
    return item;
}

databrowse::BrowseItem missingItem(const std::string& path) {
    databrowse::BrowseItem item;
    item.setstring(lookupitem::kPath, path);
    item.getobject<databrowse::ItemFlags>(lookupitem::kFlags)->setint64(lookupitem::kFlagInvalid, 1);
    return item;
}

} // namespace sim
