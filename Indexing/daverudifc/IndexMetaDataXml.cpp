// Whole metadata messages and buffers: an IdxMetadata::IdxMetaData becomes one buffer of
// records, one record per set field (its XPath entry), and a received buffer becomes the
// metadata of a browsed item or a bare metadata message again.
#include "daverudifc/IndexMetaDataHelper.h"

#include "base/HugePages.h"
#include "daverudifc/IndexMetaDataFormat.h"
#include "xml/IdxMetadata.h"
#include "xml/databrowse.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// Fields on the way from a browsed item to its metadata.
constexpr int kItemArchiveDataField = 21;
constexpr int kArchiveMetadataField = 14;
constexpr int kCarrierSubsystem = 100;

unsigned long shownId(int64_t id) { return static_cast<uint32_t>(id); }

} // namespace

int IndexMetaDataHelper::listEntries(IdxMetadata::IdxMetaData* metadata, std::vector<XPathMetaData>& entries,
                                     const char* operation) {
    entries.clear();
    // No message has no set field.
    if (!metadata) return 0;
    if (XMLMetaData::getXpathMetaData(metadata, entries, false) != 0) {
        debug(1, "%s: failed to get metadata information from xml subsystem", operation);
        return -1;
    }
    return refuseCutValues(entries, operation);
}

int IndexMetaDataHelper::refuseCutValues(const std::vector<XPathMetaData>& entries, const char* operation) {
    for (const XPathMetaData& entry : entries) {
        // A record's value ends at its first NUL: what follows would be lost without a word.
        if (entry.value.find('\0') == std::string::npos) continue;
        debug(1, "%s: metadata value of type [%lu] holds a NUL byte, which a record cannot carry", operation,
              shownId(entry.id));
        return -1;
    }
    return 0;
}

int IndexMetaDataHelper::getEncodedLength(IdxMetadata::IdxMetaData* metadata, unsigned int& length) {
    length = 0;
    std::vector<XPathMetaData> entries;
    if (listEntries(metadata, entries, "getEncodedLength") != 0) return -1;
    uint64_t total = 0;
    for (const XPathMetaData& entry : entries) {
        const char* encoded = encodeData(static_cast<int>(entry.id), entry.value.c_str());
        if (!encoded) {
            debug(1, "getEncodedLength: failed to encode metadata for type [%lu]", shownId(entry.id));
            return -1;
        }
        total += idxmeta::kRecordHeaderSize + std::strlen(encoded) + 1;
    }
    if (total > UINT_MAX) {
        debug(1, "getEncodedLength: metadata of %llu bytes does not fit one buffer",
              static_cast<unsigned long long>(total));
        return -1;
    }
    length = static_cast<unsigned int>(total);
    return 0;
}

int IndexMetaDataHelper::fillBuffer(IdxMetadata::IdxMetaData* metadata, void* buffer, unsigned int size,
                                    unsigned int& needed) {
    std::vector<XPathMetaData> entries;
    if (listEntries(metadata, entries, "fillBuffer") != 0) return -1;
    if (entries.empty()) needed = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const XPathMetaData& entry = entries[i];
        const char* encoded = encodeData(static_cast<int>(entry.id), entry.value.c_str());
        if (!encoded) {
            debug(1, "fillBuffer: failed to encode metadata for type [%lu]", shownId(entry.id));
            // The records written so far must not keep the next buffer from being packed.
            resetOpenBuffer();
            return -1;
        }
        unsigned int flags = i + 1 < entries.size() ? idxmeta::kMoreRecords : 0;
        if (entry.secondFlag) flags |= idxmeta::kSecondXPathFlag;
        if (fillBuffer(static_cast<uint32_t>(entry.id), const_cast<char*>(encoded), buffer, size, needed, flags) != 0) {
            debug(1, "fillBuffer: failed to fill buffer for metadata");
            resetOpenBuffer();
            return -1;
        }
    }
    return 0;
}

int IndexMetaDataHelper::decodedEntries(ParseBufferParams& params, std::vector<XPathMetaData>& entries,
                                        std::vector<XPathMetaData>& undecoded) {
    XMLSerializationSupport encoder;
    XMLDecoder decoder;
    if (encoder.initialize() != 0) {
        debug(1, "failed to initialize xml encoder");
        return -1;
    }
    if (decoder.initialize() != 0) {
        debug(1, "failed to initialize xml decoder");
        return -1;
    }
    if (parseBuffer(params) != 0) return -1;
    // A piece of a buffer still being reassembled: nothing to write yet.
    if (isMultiBuffer()) return 1;
    const size_t count = std::min(params.headers.size(), params.values.size());
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t id = params.headers[i].type;
        std::string& text = params.values[i];
        // A value that does not decode still reaches the message as its encoded text: in its
        // own field where that takes text, else in the list of undecoded values (an id no
        // definition knows is one of these).
        if (decodeData(static_cast<int>(id), text) != 0) {
            debug(1, "failed to decode metadata type [%lu] value [%s]", static_cast<unsigned long>(id), text.c_str());
            undecoded.emplace_back(static_cast<int64_t>(id), text);
            continue;
        }
        // The caller's params keep their decoded values.
        entries.emplace_back();
        entries.back().id = static_cast<int64_t>(id);
        rymem::assign(entries.back().value, text);
    }
    return 0;
}

int IndexMetaDataHelper::writeEntries(std::vector<XPathMetaData>&& entries, std::vector<XPathMetaData>&& undecoded,
                                      databrowse::BrowseData& item) {
    auto* archive = item.getobject<databrowse::ItemArchiveData>(kItemArchiveDataField);
    auto* metadata = archive ? archive->getobject<IdxMetadata::IdxMetaData>(kArchiveMetadataField) : nullptr;
    if (!metadata || XMLMetaData::setXpathMetaDataKeepingRest(metadata, std::move(entries), std::move(undecoded),
                                                              kCarrierSubsystem) != 0) {
        debug(1, "failed to decode metadata");
        return -1;
    }
    return 0;
}

int IndexMetaDataHelper::parseBuffer(ParseBufferParams& params, databrowse::BrowseData& item) {
    std::vector<XPathMetaData> entries, undecoded;
    const int rc = decodedEntries(params, entries, undecoded);
    if (rc != 0) return rc < 0 ? -1 : 0;
    return writeEntries(std::move(entries), std::move(undecoded), item);
}

int IndexMetaDataHelper::parseBuffer(ParseBufferParams& params, IdxMetadata::IdxMetaData& metadata) {
    std::vector<XPathMetaData> entries, undecoded;
    const int rc = decodedEntries(params, entries, undecoded);
    if (rc != 0) return rc < 0 ? -1 : 0;
    databrowse::BrowseData item;
    if (writeEntries(std::move(entries), std::move(undecoded), item) != 0) return -1;
    const auto* archive = item.findobject<databrowse::ItemArchiveData>(kItemArchiveDataField);
    const auto* filled = archive ? archive->findobject<IdxMetadata::IdxMetaData>(kArchiveMetadataField) : nullptr;
    metadata = filled ? *filled : IdxMetadata::IdxMetaData();
    return 0;
}
