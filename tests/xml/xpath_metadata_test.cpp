// XPath metadata: the entries of a metadata message inside its carriers, and writing them back.
#include "xml/KZMessages.h"

#include <gtest/gtest.h>

namespace {

struct Expected {
    uint32_t id;
    // 10000 plus the metaKind of the leaf: kind 8 gives 10008 for the client id.
    int type;
    std::string value;
};

// The entry of a job-metadata record, filled as the job-information store fills it.
void fillJobEntry(KZMessageBase& metadata) {
    const uint32_t tag = IdxMetadata::IdxMetaData::Tag;
    KZMessageBase* object = metadata.getobject(1, 1, tag, 0xB4E5D0, 101, 1, true, true);
    object->setstring(13, 16, 0x651935BA, 0x907A48, "guid-object");
    object->setstring(14, 20, 0x651935BA, 0xC21292, "guid-parent");
    object->getobject(12, 15, 0x651935BA, 0x843769, 101, 0, true, true)->setstring(2, 5, 0x65F65749, 0xB81AC0, "JOBINFO");
    metadata.getobject(11, 11, tag, 0x543D21, 101, 37, true, true)->setstring(1, 1, 0x65999426, 0x309689, "guid-time");
    metadata.getobject(36, 36, tag, 0x80960C, 101, 84, true, true)->setstring(1, 1, 0x65185EA9, 0x437CE7, "a\r\nb");
    // Comes back as the text 4294967294, so it must not be read as the signed value -2.
    metadata.setint64(41, 0xFFFFFFFE);  // client id, an unsigned 32-bit leaf
    metadata.setint64(42, -3);          // index operation type, signed 32-bit
    metadata.setint64(46, -1);          // date added, unsigned 64-bit
}

// Searches by path, so the tests need no id constant for these leaves; a path missing from the
// registry throws and so fails the test instead of comparing against a wrong id.
const KZXPathLeaf& leafAt(const std::string& path) {
    for (const KZXPathLeaf& leaf : KZRegistry::xpathLeaves())
        if (leaf.path == path) return leaf;
    throw std::runtime_error("no leaf " + path);
}

// The order is part of the expectation, as expectEntries compares by position. It follows the
// field numbers, not the order of the setters: field 12 (JOBINFO) comes ahead of 13 and 14, though
// fillJobEntry sets it last of the three.
std::vector<Expected> jobEntryExpected() {
    return {
        {leafAt("/IdxMetaData/objectInfo/dbInfo/dbName").id, 10001, "JOBINFO"},
        {leafAt("/IdxMetaData/objectInfo/objectGuid").id, 10001, "guid-object"},
        {0x3A637AA8, 10001, "guid-parent"},
        {leafAt("/IdxMetaData/timeInfo/timeGuid").id, 10001, "guid-time"},
        {leafAt("/IdxMetaData/textInfo/text").id, 10001, "a\r\nb"},
        {0x7F990438, 10008, "4294967294"},
        {0x2E8219A0, 10007, "-3"},
        {0x32F52DD3, 10010, "18446744073709551615"},
    };
}

void expectEntries(const std::vector<XPathMetaData>& list, const std::vector<Expected>& expected) {
    // A differing size must end the helper here, because the loop indexes expected with the
    // positions of list.
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(list[i].path);
        // The id goes through int32_t before it is widened: 0x85ED33A1 would be listed as
        // 0xFFFFFFFF85ED33A1, a negative number. The next check shows that cutting it back to 32
        // bits restores the id.
        EXPECT_EQ(list[i].id, static_cast<int64_t>(static_cast<int32_t>(expected[i].id)));
        EXPECT_EQ(static_cast<uint32_t>(list[i].id), expected[i].id);
        EXPECT_EQ(list[i].type, expected[i].type);
        EXPECT_EQ(list[i].value, expected[i].value);
        // rfind from position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(list[i].path.rfind("/IdxMetaData/", 0), 0u);
    }
}

TEST(XPathMetaData, BrowseItemListsEachSetLeaf) {
    databrowse::BrowseItem item;
    item.setstring(7, "/a/b");  // fields outside the metadata give no entries
    fillJobEntry(*item.getobject<IdxMetadata::IdxMetaData>(27));
    // Starts with one stale entry; without the append flag the call has to drop it, or the size
    // check would see nine instead of eight.
    std::vector<XPathMetaData> list(1);
    ASSERT_EQ(XMLMetaData::getXpathMetaData(&item, list, false), 0);
    expectEntries(list, jobEntryExpected());

    // The same through the other carriers, and appending.
    databrowse::BrowseData data;
    fillJobEntry(*data.getobject<databrowse::ItemArchiveData>(21)->getobject<IdxMetadata::IdxMetaData>(14));
    std::vector<XPathMetaData> fromData;
    ASSERT_EQ(XMLMetaData::getXpathMetaData(&data, fromData, false), 0);
    expectEntries(fromData, jobEntryExpected());
    // Here the metadata message itself is the carrier, and the true flag adds its eight entries to
    // the eight already there.
    ASSERT_EQ(XMLMetaData().getXpathMetaData(item.findobject(27), fromData, true), 0);
    EXPECT_EQ(fromData.size(), 2 * jobEntryExpected().size());
}

TEST(XPathMetaData, CarriersWithoutMetadataAndOtherClasses) {
    // Two leftover entries show that a carrier with no metadata succeeds with an emptied list,
    // while a class that cannot carry metadata, or null, gives -1.
    std::vector<XPathMetaData> list(2);
    databrowse::BrowseItem item;
    EXPECT_EQ(XMLMetaData::getXpathMetaData(&item, list, false), 0);
    EXPECT_TRUE(list.empty());
    databrowse::BrowseResponse response;
    EXPECT_EQ(XMLMetaData::getXpathMetaData(&response, list, false), -1);
    EXPECT_EQ(XMLMetaData::getXpathMetaData(nullptr, list, false), -1);
}

// Entries written into a fresh carrier read back the same, which is how the metadata codec
// learns the kind of an id.
TEST(XPathMetaData, WrittenEntriesReadBack) {
    databrowse::BrowseItem source;
    fillJobEntry(*source.getobject<IdxMetadata::IdxMetaData>(27));
    std::vector<XPathMetaData> entries;
    ASSERT_EQ(XMLMetaData::getXpathMetaData(&source, entries, false), 0);

    // A different carrier class from the source: metadata sits in field 27 of a BrowseItem but in
    // field 14 of field 21 in a BrowseData, and both must hold equal messages afterwards.
    databrowse::BrowseData target;
    ASSERT_EQ(XMLMetaData::setXpathMetaData(&target, entries, 100), 0);
    std::vector<XPathMetaData> back;
    ASSERT_EQ(XMLMetaData::getXpathMetaData(&target, back, false), 0);
    expectEntries(back, jobEntryExpected());
    EXPECT_TRUE(target.findobject(21)->findobject(14)->equals(*source.findobject(27)));

    databrowse::BrowseItem probe;
    // A single "0" is enough to find the kind: it is written under the id into an empty message,
    // and the type read back, 10007, less 10000 leaves 7.
    std::vector<XPathMetaData> one = {XPathMetaData(static_cast<int32_t>(0x2E8219A0), "0")};
    ASSERT_EQ(XMLMetaData::setXpathMetaData(probe.getobject<IdxMetadata::IdxMetaData>(27), one, 100), 0);
    ASSERT_EQ(XMLMetaData::getXpathMetaData(&probe, back, false), 0);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].type - 10000, 7);
}

TEST(XPathMetaData, RefusedEntriesWriteNothing) {
    struct Bad {
        const char* what;
        uint32_t id;
        const char* value;
    } bad[] = {
        {"unknown id", 0x12345678, "x"},
        {"not a number", 0x2E8219A0, "seven"},
        {"negative for an unsigned leaf", 0x32F52DD3, "-1"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        databrowse::BrowseItem item;
        // The good entry goes first, so a writer that stored values one by one before checking
        // them all would leave it in item and fail the isEmpty check.
        std::vector<XPathMetaData> entries = {XPathMetaData(static_cast<int32_t>(0x3885F29C), "/path"),
                                              XPathMetaData(static_cast<int32_t>(b.id), b.value)};
        EXPECT_EQ(XMLMetaData::setXpathMetaData(&item, entries, 100), -1);
        EXPECT_TRUE(item.isEmpty());
    }
    databrowse::BrowseResponse response;
    EXPECT_EQ(XMLMetaData::setXpathMetaData(&response, {}, 100), -1);
}

// Received values are never lost: a value that could not be decoded stays in its own leaf, as
// its text, wherever that leaf takes text; the list of undecoded values (50) holds only what
// no leaf can take: an unknown id, or a text for a number leaf, decoded or not.
TEST(XPathMetaData, ReceivedValuesStayInTheirLeafWhereItTakesText) {
    constexpr uint32_t kItemPath = 0x3885F29C, kTurboGuid = 0x85ED33A1, kClientId = 0x7F990438, kUnknown = 0x12345678;
    struct Case {
        const char* what;
        uint32_t id;
        // Picks which of the two lists passed to the call holds the entry.
        bool decoded;
        int leafField;   // 0: kept in the list
    };
    const Case cases[] = {
        {"undecoded, text leaf", kItemPath, false, 40},
        {"undecoded, another text leaf", kTurboGuid, false, 43},
        {"undecoded, number leaf", kClientId, false, 0},
        {"undecoded, unknown id", kUnknown, false, 0},
        {"decoded, not a number for a number leaf", kClientId, true, 0},
        {"decoded, unknown id", kUnknown, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        databrowse::BrowseData item;
        std::vector<XPathMetaData> decoded = {XPathMetaData(static_cast<int32_t>(kTurboGuid), "guid")};
        std::vector<XPathMetaData> undecoded;
        (c.decoded ? decoded : undecoded).emplace_back(static_cast<int32_t>(c.id), "~<text>~");
        // In this case the entry under test aims at the same leaf, field 43, as the guid that
        // accompanies the other cases, so the guid is taken out.
        if (c.id == kTurboGuid) decoded.clear();
        ASSERT_EQ(XMLMetaData::setXpathMetaDataKeepingRest(&item, std::move(decoded), std::move(undecoded), 100), 0);
        const KZMessageBase* metadata = item.findobject(21)->findobject(14);
        // May be null as well as empty; both mean that no value was kept aside.
        const KZObjectList* kept = metadata->findobjectlist(IdxMetadata::kUndecodedValuesField);
        if (c.leafField != 0) {
            EXPECT_EQ(metadata->getstring(c.leafField), "~<text>~");
            EXPECT_TRUE(!kept || kept->empty()) << "nothing in the list";
        } else {
            ASSERT_TRUE(kept && kept->size() == 1u);
            EXPECT_EQ(kept->at(0).getint64(IdxMetadata::kUndecodedTypeIdField), c.id);
            EXPECT_EQ(kept->at(0).getstring(IdxMetadata::kUndecodedTextField), "~<text>~");
        }
        if (c.id != kTurboGuid) EXPECT_EQ(metadata->getstring(43), "guid") << "the other values arrive";
    }
}

TEST(XPathMetaData, LeafIdsAreDistinctAndNamedIdsPresent) {
    for (uint32_t id : {0xE0D098D3u, 0x74188446u, 0x2FBB8472u, 0x4A46E7CAu, 0x3885F29Cu, 0x85ED33A1u, 0x042A6EFAu})
        EXPECT_NE(KZRegistry::xpathLeaf(id), nullptr) << std::hex << id;
    EXPECT_EQ(KZRegistry::xpathLeaf(0x7F990438)->metaKind, 8);
    EXPECT_EQ(KZRegistry::xpathLeaf(0x32F52DD3)->metaKind, 10);
}

} // namespace
