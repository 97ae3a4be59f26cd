/*
 * Turns the items of a look-up reply into result records. decodeLookupBatch appends a blank record
 * for each list entry and has decodeLookupItem fill it in place, so a record stays in the batch
 * even when its metadata cannot be read; such a failure only turns the return value false and the
 * loop goes on. The end mark is read separately by isLastLookupBatch, so it can be tested on a
 * reply without items.
 */
#include "remoteIndexOps/LookupReplyDecoder.h"

#include "xml/XMLMetaData.h"
#include "xml/databrowse.h"

namespace {

enum BrowseItemField {
    kFlagsObject = 1,
    kSize = 3,
    kPath = 7,
    kModTime = 21,
    kEntity = 23,
    kArchGroup = 24,
    kArchFile = 25,
    kOffset = 26,
    kItemFlags = 28,
};
constexpr int kValidityField = 3;   // of the flags object
constexpr int kOrbGridField = 0;    // of the entity object
constexpr int kItemsField = 1;      // of the reply
constexpr int kLastField = 2;

} // namespace

bool decodeLookupItem(const KZMessageBase& b, bool withMetadata, FInfoRespItem& item) {
    if (b.isset(kPath)) item.path = b.getstring(kPath);
    if (const KZMessageBase* entity = b.findobject(kEntity))
        if (entity->isset(kOrbGridField)) item.orbGridId = uint32_t(entity->getint64(kOrbGridField));
    if (b.isset(kArchGroup)) item.archGroupId = uint32_t(b.getint64(kArchGroup));
    if (b.isset(kArchFile)) item.archFileId = uint32_t(b.getint64(kArchFile));
    if (b.isset(kOffset)) item.offset = uint64_t(b.getint64(kOffset));
    const KZMessageBase* flags = b.findobject(kFlagsObject);
    // Set in every case, unlike the optional fields around it: only a validity value that is
    // present and not 0 makes the item invalid.
    item.isValid = !flags || !flags->isset(kValidityField) || flags->getint64(kValidityField) == 0;
    if (b.isset(kItemFlags)) item.flags = uint64_t(b.getint64(kItemFlags));
    if (b.isset(kSize)) item.size = uint64_t(b.getint64(kSize));
    if (b.isset(kModTime)) item.modTime = uint32_t(b.getint64(kModTime));
    if (!withMetadata) return true;
    std::vector<XPathMetaData> entries;
    int rc = XMLMetaData::getXpathMetaData(&b, entries, false);
    // Runs before rc is judged, so the entries read ahead of a failure are kept.
    for (XPathMetaData& e : entries) item.metadata.push_back(MetaData{uint32_t(e.id), std::move(e.value)});
    return rc == 0;
}

bool decodeLookupBatch(const KZMessageBase& reply, bool withMetadata, FetchIndexInfoResp& batch) {
    const KZObjectList* items = reply.findobjectlist(kItemsField);
    // A reply without an item list counts as a whole, empty batch.
    if (!items) return true;
    bool whole = true;
    for (size_t i = 0; i < items->size(); ++i) {
        batch.items.emplace_back();
        if (!decodeLookupItem(items->at(i), withMetadata, batch.items.back())) whole = false;
    }
    return whole;
}

bool isLastLookupBatch(const KZMessageBase& reply) { return reply.isset(kLastField) && reply.getint64(kLastField) != 0; }
