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

} // namespace
