// The recovery log: its files, their header and item headers, rolling over at the size limit,
// and deleting the series.
#include "ctree/TCtreeRecovery.h"
#include "base/StorageFaults.h"
#include "log/RyLogBackend.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

using idxtest::readFile;
using idxtest::TempDir;
using idxtest::writeFile;

namespace {

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

template <typename T>
T at(const std::string& bytes, size_t offset) {
    T value;
    memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Checks the 32-byte file header.
void expectFileHeader(const std::string& bytes) {
    ASSERT_GE(bytes.size(), 32u);
    EXPECT_EQ(0x3479BAFEu, at<uint32_t>(bytes, 0));
    EXPECT_EQ(1u, at<uint16_t>(bytes, 4));
    EXPECT_EQ(TRecoveryFileHeader::isBigEndian() ? 1u : 0u, at<uint16_t>(bytes, 6));
    EXPECT_EQ(std::string(24, '\0'), bytes.substr(8, 24));
}

// Checks one item at `offset`: header fields, then the record and key bytes.
void expectItem(const std::string& bytes, size_t offset, uint8_t code1, uint8_t code2, const std::string& record,
                const std::string& key) {
    ASSERT_GE(bytes.size(), offset + 12 + record.size() + key.size());
    EXPECT_EQ(0x5697ACBEu, at<uint32_t>(bytes, offset));
    EXPECT_EQ(record.size(), at<uint32_t>(bytes, offset + 4));
    EXPECT_EQ(key.size(), at<uint16_t>(bytes, offset + 8));
    EXPECT_EQ(code2, static_cast<uint8_t>(bytes[offset + 10]));
    EXPECT_EQ(code1, static_cast<uint8_t>(bytes[offset + 11]));
    EXPECT_EQ(record, bytes.substr(offset + 12, record.size()));
    EXPECT_EQ(key, bytes.substr(offset + 12 + record.size(), key.size()));
}

} // namespace

TEST(RecoveryLog, RollsOverToTheNextFileAtTheSizeLimit) {
    TempDir dir;
    TCtreeRecovery recovery;
    recovery.setMaxFileSize(100);
    ASSERT_EQ(0, recovery.create(dir.path().c_str(), 0));
    std::string record(100, 'r'), key(10, 'k');
    // 32 + 122 passes 100: the item is written whole, then the file is closed.
    ASSERT_EQ(0, recovery.log(0x11, 0x22, 100, record.data(), 10, key.data()));
    ASSERT_EQ(0, recovery.log(0x33, 0x44, 3, "abc", 0, nullptr));
    ASSERT_EQ(0, recovery.log(0x55, 0x66, 0, nullptr, 2, "xy"));
    ASSERT_EQ(0, recovery.close());

    std::string first = readFile(dir.file("F0000001.CTR"));
    ASSERT_EQ(32u + 122u, first.size());
    expectFileHeader(first);
    expectItem(first, 32, 0x11, 0x22, record, key);

    std::string second = readFile(dir.file("F0000002.CTR"));
    ASSERT_EQ(32u + 15u + 14u, second.size());
    expectFileHeader(second);
    expectItem(second, 32, 0x33, 0x44, "abc", "");
    expectItem(second, 47, 0x55, 0x66, "", "xy");
    EXPECT_FALSE(exists(dir.file("F0000003.CTR")));

    // After close the next item starts the next number.
    ASSERT_EQ(0, recovery.log(1, 2, 0, nullptr, 0, nullptr));
    ASSERT_EQ(0, recovery.flush());
    std::string third = readFile(dir.file("F0000003.CTR"));
    ASSERT_EQ(44u, third.size());
    expectItem(third, 32, 1, 2, "", "");
}

TEST(RecoveryLog, ItemsWaitInTheBufferUntilFlushed) {
    TempDir dir;
    TCtreeRecovery recovery;
    ASSERT_EQ(0, recovery.create(dir.path().c_str(), 0));
    ASSERT_EQ(0, recovery.log(7, 8, 4, "data", 0, nullptr));
    EXPECT_EQ(0u, readFile(dir.file("F0000001.CTR")).size());
    ASSERT_EQ(0, recovery.flush());
    std::string bytes = readFile(dir.file("F0000001.CTR"));
    ASSERT_EQ(48u, bytes.size());
    expectFileHeader(bytes);
    expectItem(bytes, 32, 7, 8, "data", "");
}

TEST(RecoveryLog, AFlushIsASyncAndReportsAFailedOne) {
    TempDir dir;
    TCtreeRecovery recovery;
    ASSERT_EQ(0, recovery.create(dir.path().c_str(), 0));
    ASSERT_EQ(0, recovery.log(7, 8, 4, "data", 0, nullptr));
    // The buffer's write is the first call, the sync the second.
    for (long failing : {1L, 2L}) {
        SCOPED_TRACE(failing);
        storagefaults::failCall(failing, EIO);
        EXPECT_EQ(-1, recovery.flush());
        storagefaults::off();
        ASSERT_EQ(0, recovery.log(7, 8, 4, "data", 0, nullptr));
    }
    storagefaults::failCall(0, 0);
    EXPECT_EQ(0, recovery.flush());
    EXPECT_EQ(2, storagefaults::calls());
    storagefaults::off();
}

TEST(RecoveryLog, CreatePicksTheFirstFreeNumberAndNeverOverwrites) {
    TempDir dir;
    writeFile(dir.file("F0000001.CTR"), "one");
    writeFile(dir.file("F0000002.CTR"), "two");
    writeFile(dir.file("F0000005.CTR"), "five");
    TCtreeRecovery recovery;
    ASSERT_EQ(0, recovery.create(dir.path().c_str(), 0));
    ASSERT_EQ(0, recovery.flush());
    EXPECT_EQ(32u, readFile(dir.file("F0000003.CTR")).size());

    rylog::Capture log;
    EXPECT_EQ(-1, recovery.create(dir.path().c_str(), 5));
    EXPECT_TRUE(log.contains("create: failed for '" + dir.file("F0000005.CTR") + "'"));
    EXPECT_EQ("five", readFile(dir.file("F0000005.CTR")));

    // Numbers of eight digits keep them all.
    ASSERT_EQ(0, recovery.create(dir.path().c_str(), 12345678));
    EXPECT_TRUE(exists(dir.file("F12345678.CTR")));
    std::string path;
    recovery.getPath(42, "/some/folder", path);
    EXPECT_EQ("/some/folder/F0000042.CTR", path);
}

TEST(RecoveryLog, FailuresAreReportedAndTheFailedNumberStaysCounted) {
    TempDir dir;
    rylog::Capture log;
    TCtreeRecovery recovery;
    EXPECT_EQ(-1, recovery.log(1, 1, 0, nullptr, 0, nullptr));
    EXPECT_TRUE(log.contains("log: call create first"));
    EXPECT_EQ(-1, recovery.create(dir.file("missing").c_str(), 0));
    EXPECT_TRUE(log.contains("folder '" + dir.file("missing") + "' is not accessible, errno 2"));

    // File 2 is taken: the rollover fails once, and the next item goes to file 3.
    writeFile(dir.file("F0000002.CTR"), "taken");
    recovery.setMaxFileSize(40);
    ASSERT_EQ(0, recovery.create(dir.path().c_str(), 1));
    ASSERT_EQ(0, recovery.log(1, 1, 0, nullptr, 0, nullptr)); // 44 bytes: closed
    EXPECT_EQ(-1, recovery.log(2, 2, 0, nullptr, 0, nullptr));
    EXPECT_TRUE(log.contains("log: create failed for file number 2 in '" + dir.path() + "'"));
    ASSERT_EQ(0, recovery.log(3, 3, 0, nullptr, 0, nullptr));
    EXPECT_EQ("taken", readFile(dir.file("F0000002.CTR")));
    std::string third = readFile(dir.file("F0000003.CTR"));
    ASSERT_EQ(44u, third.size());
    expectItem(third, 32, 3, 3, "", "");

    // A length without its image is refused before anything is written.
    EXPECT_EQ(-1, recovery.log(4, 4, 5, nullptr, 0, nullptr));
    EXPECT_EQ(-1, recovery.recover(dir.path().c_str(), {}));
}

namespace {

struct LoggedItem {
    uint8_t code = 0;
    std::string record;
    bool operator==(const LoggedItem& o) const { return code == o.code && record == o.record; }
};

// What a reader of the format gets from the series: each file's items in order, up to the
// first that is not whole (a reader cannot step over it), files in number order.
std::vector<LoggedItem> readSeries(const std::string& folder) {
    std::vector<LoggedItem> items;
    TCtreeRecovery names;
    for (uint32_t number = 1;; ++number) {
        std::string path;
        names.getPath(number, folder, path);
        if (!exists(path)) break;
        const std::string bytes = readFile(path);
        for (size_t at = 32; at + 12 <= bytes.size();) {
            const uint32_t length = ::at<uint32_t>(bytes, at + 4);
            const uint16_t key = ::at<uint16_t>(bytes, at + 8);
            if (::at<uint32_t>(bytes, at) != 0x5697ACBEu || at + 12 + length + key > bytes.size()) break;
            items.push_back({static_cast<uint8_t>(bytes[at + 11]), bytes.substr(at + 12, length)});
            at += 12 + length + key;
        }
    }
    return items;
}

} // namespace

// A full disk that gets room again: one write of the log fails once, at each of its first
// writes in turn. The failed item is given up whole, and every item acknowledged, before it
// and after it, is read back whole; small items wait in the buffer, large ones go straight out.
TEST(RecoveryLog, AFailedWriteCostsOnlyItsOwnItem) {
    for (long failing = 1; failing <= 7; ++failing) {
        SCOPED_TRACE("write " + std::to_string(failing) + " fails");
        TempDir dir;
        std::vector<LoggedItem> acknowledged;
        {
            TCtreeRecovery recovery;
            ASSERT_EQ(0, recovery.create(dir.path().c_str(), 0));
            storagefaults::failCall(failing, ENOSPC);
            for (uint8_t i = 1; i <= 14; ++i) {
                LoggedItem item{i, std::string(i % 3 == 2 ? 2000 : 300, static_cast<char>('a' + i))};
                if (recovery.log(i, 0, static_cast<uint32_t>(item.record.size()), item.record.data(), 0, nullptr) == 0)
                    acknowledged.push_back(item);
            }
            EXPECT_EQ(0, recovery.flush());
            storagefaults::off();
            EXPECT_EQ(0, recovery.close());
        }
        EXPECT_EQ(13u, acknowledged.size()) << "one item fails";
        EXPECT_TRUE(readSeries(dir.path()) == acknowledged);
    }
}

TEST(RecoveryLog, CleanStopsAtTheFirstMissingNumber) {
    TempDir dir;
    for (const char* name : {"F0000001.CTR", "F0000002.CTR", "F0000004.CTR"}) writeFile(dir.file(name), "x");
    TCtreeRecovery recovery;
    EXPECT_EQ(0, recovery.clean(dir.path().c_str()));
    EXPECT_FALSE(exists(dir.file("F0000001.CTR")));
    EXPECT_FALSE(exists(dir.file("F0000002.CTR")));
    EXPECT_TRUE(exists(dir.file("F0000004.CTR")));
    std::string path;
    EXPECT_EQ(1, recovery.getNextPath(dir.path(), path));
    EXPECT_EQ(dir.file("F0000001.CTR"), path);
}
