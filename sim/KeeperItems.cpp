#include "sim/KeeperItems.h"

#include "daverudifc/IndexMetaDataHelper.h"
#include "sim/PeerSession.h"
#include "xml/IdxMetadata.h"
#include "xml/KZXmlText.h"

#include <algorithm>

namespace sim {

namespace {

// The records of a packed metadata buffer, read into `out` by the codec's `parse`.
template <class Target>
void parseKept(const KeptEntry& entry, Target& out) {
    IndexMetaDataHelper helper;
    // The codec only reads a whole buffer (it copies only the pieces of a split one): no copy
    // of what may be a file's whole content.
    ParseBufferParams params;
    params.buffer = const_cast<char*>(entry.metadata.data());
    params.length = unsigned(entry.metadata.size());
    if (helper.parseBuffer(params, out) != 0) throw ScriptError("keeper cannot rebuild the metadata of " + entry.path);
}

// The last component of a collapsed path, whose first character is its delimiter ("/" for
// the root itself).
std::string_view entryName(const std::string& collapsed) {
    if (collapsed.size() <= 1) return collapsed;
    size_t cut = collapsed.rfind(collapsed[0]);
    return cut == std::string::npos ? std::string_view(collapsed) : std::string_view(collapsed).substr(cut + 1);
}

// The start tags of an item's fields, written once: a page writes them for every item.
struct ItemTags {
    static constexpr int kFields = 32;
    std::string integer[kFields]; // <i n="field">
    std::string text[kFields];    // <s n="field"
    std::string flags, archive;   // the nested messages' start tags
    ItemTags() {
        for (int field = 0; field < kFields; ++field) {
            kzxml::appendFieldOpen(integer[field], "i", field);
            integer[field] += '>';
            kzxml::appendFieldOpen(text[field], "s", field);
        }
        openNested(flags, browsedata::kFlags, databrowse::ItemFlags::Tag);
        openNested(archive, browsedata::kArchive, databrowse::ItemArchiveData::Tag);
    }
    static void openNested(std::string& out, int field, uint32_t tag) {
        kzxml::appendFieldOpen(out, "o", field);
        kzxml::appendTagAttribute(out, tag);
        out += '>';
    }
};

const ItemTags& itemTags() {
    static const ItemTags tags;
    return tags;
}

void appendInt(std::string& out, const ItemTags& tags, int field, int64_t value) {
    out += tags.integer[field];
    kzxml::appendDecimal(out, value);
    out += "</i>";
}

// A text field as the framework writes it: escaped, or in base64 where XML cannot carry it.
void appendText(std::string& out, const ItemTags& tags, int field, std::string_view value) {
    out += tags.text[field];
    kzxml::appendTextValue(out, value);
    out += "</s>";
}

void appendBrowseDataText(const KeptEntry& entry, std::string& out) {
    using namespace browsedata;
    static_assert(std::max({kFlagFolder, kFlagSymlink, kModTime, kSize, kName, kLinkTarget, kPath, kArchiveFile,
                            kArchiveOffset, kArchiveFlags, kMode}) < ItemTags::kFields,
                  "every field written has its start tag");
    const ItemTags& tags = itemTags();
    // The fields in the order the framework writes them: by field number, nested ones too.
    out += "<e>";
    out += tags.flags;
    appendInt(out, tags, kFlagFolder, entry.directory ? 1 : 0);
    if (entry.symlink) appendInt(out, tags, kFlagSymlink, 1);
    out += "</o>";
    appendInt(out, tags, kModTime, int64_t(entry.mtime));
    appendInt(out, tags, kSize, int64_t(entry.size));
    appendText(out, tags, kName, entryName(entry.path));
    if (entry.symlink) appendText(out, tags, kLinkTarget, entry.link);
    appendText(out, tags, kPath, entry.path);
    out += tags.archive;
    appendInt(out, tags, kArchiveFile, int64_t(entry.afile[2]));
    appendInt(out, tags, kArchiveOffset, int64_t(entry.offset));
    appendInt(out, tags, kArchiveFlags, int64_t(entry.flags));
    out += "</o>";
    appendInt(out, tags, kMode, int64_t(entry.mode));
    out += "</e>";
}

// The text of a result response with no items, cut where its item list's element opens and
// closes: items written between the two make the text of the response that holds them.
struct ResultFrame {
    std::string head, tail;
    bool sound = false;
};

ResultFrame resultFrame(const std::string& key) {
    databrowse::BrowseResponse response;
    response.setint64(1, 0);
    databrowse::BrowseResult* result = response.getobject<databrowse::BrowseResult>(9);
    result->setstring(1, key);
    result->getlist<databrowse::BrowseData>(6);
    ResultFrame frame;
    static const std::string kEmptyListEnd = "/></o></msg>";
    if (response.serialize(frame.head) != 0 || frame.head.size() < kEmptyListEnd.size() ||
        frame.head.compare(frame.head.size() - kEmptyListEnd.size(), kEmptyListEnd.size(), kEmptyListEnd) != 0)
        return frame;
    frame.head.resize(frame.head.size() - kEmptyListEnd.size());
    frame.head += '>';
    frame.tail = "</lo></o></msg>";
    frame.sound = true;
    return frame;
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
    item.setstring(kName, std::string(entryName(entry.path)));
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

void writeBrowseResult(const std::string& key, const std::vector<KeptEntry>& entries, size_t first, size_t stop,
                       std::string& out) {
    const bool plain = std::all_of(entries.begin() + first, entries.begin() + stop,
                                   [](const KeptEntry& e) { return e.metadata.empty(); });
    if (plain && stop > first) {
        const ResultFrame frame = resultFrame(key);
        if (frame.sound) {
            out = frame.head;
            // Room for the items at once (their texts are a little over 200 bytes besides the
            // paths), so that a page is not copied as it grows.
            size_t room = frame.tail.size();
            for (size_t at = first; at < stop; ++at) room += 256 + 2 * entries[at].path.size();
            out.reserve(out.size() + room);
            for (size_t at = first; at < stop; ++at) appendBrowseDataText(entries[at], out);
            out += frame.tail;
            return;
        }
    }
    databrowse::BrowseResponse response;
    response.setint64(1, 0);
    databrowse::BrowseResult* result = response.getobject<databrowse::BrowseResult>(9);
    result->setstring(1, key);
    std::vector<databrowse::BrowseData>* items = result->getlist<databrowse::BrowseData>(6);
    items->reserve(stop - first);
    for (size_t at = first; at < stop; ++at) items->push_back(browseDataOf(entries[at]));
    if (response.serialize(out) != 0) throw ScriptError("keeper cannot write a browse response");
}

databrowse::BrowseItem missingItem(const std::string& path) {
    databrowse::BrowseItem item;
    item.setstring(lookupitem::kPath, path);
    item.getobject<databrowse::ItemFlags>(lookupitem::kFlags)->setint64(lookupitem::kFlagInvalid, 1);
    return item;
}

} // namespace sim
