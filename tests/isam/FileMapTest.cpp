// A file mapped anew as it grows: the older mapping lets go of its pages, so the process is not
// charged for them twice, while what was changed through it stays in the file and views into it
// still read the file's bytes.
#include "isam/FileMap.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Resident kB of the mapping that starts at `base`, from /proc/self/smaps (-1: not found).
long residentKiB(const void* base) {
    char start[32];
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(base));
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.compare(0, std::strlen(start), start) == 0) inside = true;
        else if (inside && line.compare(0, 4, "Rss:") == 0) return std::stol(line.substr(4));
    }
    return -1;
}

TEST(FileMap, AGrownFileMappedAnewIsNotChargedTwiceAndKeepsItsChanges) {
    idxtest::TempDir dir;
    std::string path = dir.file("grow.dat");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    constexpr size_t kPages = 16, kPage = 4096;
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
    {
        isam::FileMap map;
        ASSERT_TRUE(map.attach(fd, true));
        uint8_t* first = map.editView(0, kPages * kPage);
        ASSERT_NE(first, nullptr);
        for (size_t p = 0; p < kPages; ++p) first[p * kPage] = uint8_t(p + 1);
        ASSERT_GE(residentKiB(first), long(kPages * kPage / 1024));

        // Past the first mapping's reach (sparse: no disk is used): the file is mapped anew.
        constexpr uint64_t kGrown = uint64_t(300) << 20;
        ASSERT_EQ(::ftruncate(fd, off_t(kGrown)), 0);
        const uint8_t* later = map.view(kGrown - kPage, kPage);
        ASSERT_NE(later, nullptr);
        const uint8_t* again = map.view(0, kPage);
        ASSERT_NE(again, first);

        EXPECT_EQ(residentKiB(first), 0);
        for (size_t p = 0; p < kPages; ++p) {
            EXPECT_EQ(first[p * kPage], uint8_t(p + 1)) << "page " << p << " through the old view";
            EXPECT_EQ(again[p * kPage], uint8_t(p + 1)) << "page " << p << " through the new mapping";
        }
        EXPECT_FALSE(map.cut());
    }
    uint8_t byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, off_t(5 * kPage)), 1);
    EXPECT_EQ(byte, 6);
    ::close(fd);
}

// A small file is read and written through its descriptor (a mapping would cost more than reading
// it whole), and is mapped once its writer grows it to kMapFrom, with the bytes written before.
TEST(FileMap, ASmallFileIsMappedOnlyOnceItGrows) {
    idxtest::TempDir dir;
    std::string path = dir.file("small.dat");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> bytes(isam::FileMap::kMapFrom);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i % 253);
    ASSERT_EQ(::pwrite(fd, bytes.data(), 4096, 0), 4096);
    {
        isam::FileMap map;
        ASSERT_TRUE(map.attach(fd, true));
        EXPECT_FALSE(map.active());
        EXPECT_EQ(map.view(0, 4096), nullptr);
        uint8_t page[4096];
        EXPECT_EQ(map.copy(page, 0, sizeof page), isam::FileMap::kOutside);

        ASSERT_EQ(::pwrite(fd, bytes.data() + 4096, bytes.size() - 4096, 4096), ssize_t(bytes.size() - 4096));
        map.wrote(bytes.size());
        ASSERT_TRUE(map.active());
        const uint8_t* all = map.view(0, bytes.size());
        ASSERT_NE(all, nullptr);
        EXPECT_EQ(0, std::memcmp(all, bytes.data(), bytes.size()));
    }
    {
        isam::FileMap map; // as large from the start: mapped at once
        ASSERT_TRUE(map.attach(fd, false));
        EXPECT_TRUE(map.active());
    }
    ::close(fd);
}

// The room a writer grows its file by is in proportion to what the file holds: a small file
// is not grown (and its pages made) by a megabyte ahead.
TEST(FileMap, GrowthRoomIsInProportionToTheFile) {
    struct Case {
        uint64_t end, used, atLeast, atMost;
    };
    const Case cases[] = {
        {4096, 0, 4096, 192u << 10},
        {300u << 10, 256u << 10, 300u << 10, 512u << 10},
        {uint64_t(64) << 20, uint64_t(64) << 20, uint64_t(72) << 20, uint64_t(73) << 20},
        {uint64_t(8) << 30, uint64_t(8) << 30, (uint64_t(8) << 30) + (uint64_t(64) << 20), (uint64_t(8) << 30) + (uint64_t(65) << 20)},
    };
    for (const Case& c : cases) {
        uint64_t to = isam::FileMap::grownSize(c.end, c.used);
        EXPECT_GE(to, c.atLeast) << c.end << " written, " << c.used << " held";
        EXPECT_LE(to, c.atMost) << c.end << " written, " << c.used << " held";
    }
}

} // namespace
