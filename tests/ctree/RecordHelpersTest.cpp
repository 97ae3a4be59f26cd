// Default values of the table layer's small records.
#include "ctree.h"

#include <cstddef>
#include <gtest/gtest.h>

TEST(RecordHelpers, ResourceAndRecoveryHeaderDefaults) {
    TResource resource;
    EXPECT_EQ(0u, resource.type);
    EXPECT_EQ(-1, resource.number);
    for (char c : resource.name) EXPECT_EQ(0, c);
    for (char c : resource.value) EXPECT_EQ(0, c);
    // Pins the byte layout: a member added or resized before value would move it and fail here.
    EXPECT_EQ(41u, offsetof(TResource, value));

    TRecoveryFileHeader file;
    const uint16_t one = 1;
    // The 16-bit 1 is stored as 00 01 on a big-endian machine, so a zero first byte gives the
    // answer independently of isBigEndian().
    bool bigEndian = *reinterpret_cast<const unsigned char*>(&one) == 0;
    EXPECT_EQ(bigEndian, TRecoveryFileHeader::isBigEndian());
    EXPECT_EQ(0x3479BAFEu, file.magic);
    EXPECT_EQ(1, file.version);
    EXPECT_EQ(bigEndian ? 1 : 0, file.bigEndian);
    for (uint8_t b : file.reserved) EXPECT_EQ(0, b);

    TRecoveryItemHeader item;
    EXPECT_EQ(0x5697ACBEu, item.magic);
    EXPECT_EQ(0u, item.recordLength);
    EXPECT_EQ(0, item.keyLength);
    // code2 lies before code1, the reverse of what the names suggest.
    EXPECT_EQ(10u, offsetof(TRecoveryItemHeader, code2));
    EXPECT_EQ(11u, offsetof(TRecoveryItemHeader, code1));
}

TEST(RecordHelpers, UtilityEntriesOwnTheirNames) {
    std::vector<CTreeUtility> list;
    list.emplace_back("Dump", nullptr);
    // Copies an entry of the same vector, which may have to grow for it. The text must survive
    // that, and the copy must hold its own buffer, as the differing pointers below show.
    list.push_back(list.front());
    list.emplace_back("Check", nullptr);
    EXPECT_STREQ("Dump", list[1].name);
    EXPECT_NE(list[0].name, list[1].name);
    EXPECT_STREQ("Check", list[2].name);
}
