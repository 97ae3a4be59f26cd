// The record file through the calls: bulk contents read back after a reopen, resources, open
// conflicts, the 4 GiB limit of 4-byte offsets, and damaged records; and the room a writer
// grows its file by, ahead of the data.
#include "IsamFixture.h"

#include "base/StorageFaults.h"
#include "isam/Bytes.h"
#include "isam/Crc32.h"
#include "isam/EngineTesting.h"
#include "isam/RecordFile.h"
#include "support/ForkedHolder.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace isamtest;

namespace {

std::string varText(uint32_t i, size_t len) {
    std::string s;
    for (size_t k = 0; k < len; ++k) s.push_back(char('a' + (i + k) % 26));
    return s;
}

class IsamDataFile : public ::testing::Test {
protected:
    void SetUp() override { startEngine(); }
    idxtest::TempDir dir;
};

// A file left without a close opens, repairs and holds `records` records, no damage, its data
// ending at `end`, and the record at `at` reads back as `bytes`.
void expectRepairedWith(const std::string& path, uint64_t records, uint64_t end, uint64_t at,
                        const std::vector<uint8_t>& bytes) {
    isam::RecordFile f;
    ASSERT_EQ(0, f.open(path, true));
    EXPECT_TRUE(f.wasDirty());
    isam::ScanResult found;
    ASSERT_EQ(0, f.scan(true, nullptr, found));
    EXPECT_EQ(records, found.records);
    EXPECT_EQ(0u, found.damaged);
    EXPECT_EQ(end, f.endOfData());
    std::vector<uint8_t> read;
    EXPECT_EQ(0, f.read(at, read));
    EXPECT_EQ(bytes, read);
    ASSERT_EQ(0, f.close());
}

} // namespace

TEST_F(IsamDataFile, FixedAndVariableFilesReadBackByOffsetAndWalkAfterReopen) {
    const uint32_t n = 100000;
    for (Kind kind : {Kind::Fixed, Kind::Variable}) {
        SCOPED_TRACE(kind == Kind::Fixed ? "fixed" : "variable");
        TableDef t(kind, dir.file(kind == Kind::Fixed ? "fixed" : "var"), false);
        COUNT datno = t.create();
        ASSERT_GE(datno, 0) << isamErr();
        std::vector<uint64_t> offsets(n);
        for (uint32_t i = 0; i < n; ++i) {
            if (kind == Kind::Fixed) {
                FixedRec r = fixedRecord(i, int32_t(i) - 50000, "name" + std::to_string(i % 977), i * 3ull);
                ASSERT_EQ(0, ADDREC(datno, &r)) << i;
            } else {
                std::vector<uint8_t> r = varRecord(i, varText(i, i % 60), varText(i + 7, (i * 13) % 190));
                ASSERT_EQ(0, ADDVREC(datno, r.data(), VRLEN(r.size()))) << i;
            }
            offsets[i] = currentOffset(datno);
        }
        ASSERT_EQ(0, CLRFIL(datno));

        datno = t.open();
        ASSERT_GE(datno, 0) << isamErr();
        EXPECT_EQ(n, DATENT(datno));
        EXPECT_EQ(0, uerrCod());
        for (uint32_t i = 0; i < n; i += 7) {
            ASSERT_EQ(0, ctSETHGH(LONG(offsets[i] >> 32)));
            if (kind == Kind::Fixed) {
                FixedRec r{};
                ASSERT_EQ(0, REDREC(datno, LONG(uint32_t(offsets[i])), &r)) << i;
                EXPECT_EQ(i, r.id);
                EXPECT_EQ(int32_t(i) - 50000, r.value);
                EXPECT_EQ(i * 3ull, r.big);
            } else {
                std::vector<uint8_t> buf(300);
                ASSERT_EQ(0, RDVREC(datno, LONG(uint32_t(offsets[i])), buf.data(), VRLEN(buf.size()))) << i;
                EXPECT_EQ(i, varId(buf));
                EXPECT_EQ(varText(i, i % 60), varA(buf));
                EXPECT_EQ(varText(i + 7, (i * 13) % 190), varB(buf));
            }
        }
        // Physical order is the order of the adds.
        FixedRec fr{};
        uint32_t count = 0;
        COUNT rc = FRSREC(datno, &fr);
        while (rc == 0) {
            uint32_t id = fr.id;
            if (kind == Kind::Variable) std::memcpy(&id, &fr, 4);
            ASSERT_EQ(count, id);
            ++count;
            rc = NXTREC(datno, &fr);
        }
        EXPECT_EQ(ctERR_NO_RECORD, rc);
        EXPECT_EQ(n, count);
        // And backwards.
        rc = LSTREC(datno, &fr);
        uint32_t back = n;
        while (rc == 0) {
            uint32_t id;
            std::memcpy(&id, &fr, 4);
            ASSERT_EQ(back - 1, id);
            --back;
            rc = PRVREC(datno, &fr);
        }
        EXPECT_EQ(ctERR_NO_RECORD, rc);
        EXPECT_EQ(0u, back);
        ASSERT_EQ(0, CLRFIL(datno));
    }
}

TEST_F(IsamDataFile, ResourcesAnswerExistsAbsentAndBufferTooSmall) {
    TableDef t(Kind::Fixed, dir.file("res"), true);
    COUNT datno = t.create();
    ASSERT_GE(datno, 0);
    struct Res {
        uint32_t type;
        int32_t number;
        char name[33];
        char value[1025];
        char pad[2];
    };
    static_assert(sizeof(Res) == ctRESOURCE_SIZE, "resource record");
    Res r{};
    r.type = 0x10001;
    r.number = -1;
    std::strcpy(r.name, "IndexVersion");
    std::strcpy(r.value, "3");
    EXPECT_EQ(0, ADDRES(datno, &r, ctRESOURCE_SIZE));
    EXPECT_EQ(ctERR_RES_EXISTS, ADDRES(datno, &r, ctRESOURCE_SIZE));
    std::strcpy(r.value, "2");
    EXPECT_EQ(0, UPDRES(datno, &r, ctRESOURCE_SIZE));

    uint32_t type = 0x10002;
    Res out{};
    EXPECT_EQ(0, GETRES(datno, &type, &out, ctRESOURCE_SIZE, ctGETRES_BY_TYPE));
    EXPECT_EQ(ctERR_RES_NOT_FOUND, uerrCod());
    type = 0x10001;
    EXPECT_EQ(0, GETRES(datno, &type, &out, 100, ctGETRES_BY_TYPE));
    EXPECT_EQ(ctERR_RES_BUFFER, uerrCod());
    r.type = 0x10009;
    EXPECT_EQ(ctERR_RES_NOT_FOUND, UPDRES(datno, &r, ctRESOURCE_SIZE));
    ASSERT_EQ(0, CLRFIL(datno));

    // Kept in the data file: a shared read-only open reads them back.
    datno = t.open(ctOPEN_SHARED_READONLY);
    ASSERT_GE(datno, 0);
    EXPECT_NE(0, GETRES(datno, &type, &out, ctRESOURCE_SIZE, ctGETRES_BY_TYPE));
    EXPECT_EQ(0, uerrCod());
    EXPECT_STREQ("IndexVersion", out.name);
    EXPECT_STREQ("2", out.value);
    EXPECT_EQ(0, CLRFIL(datno));
}

TEST_F(IsamDataFile, MissingFileAndSecondExclusiveOpenerGive12) {
    TableDef missing(Kind::Fixed, dir.file("nothere"), false);
    EXPECT_EQ(-1, missing.open());
    EXPECT_EQ(ctERR_FILE_OPEN, isamErr());

    TableDef t(Kind::Fixed, dir.file("locked"), false);
    COUNT datno = t.create();
    ASSERT_GE(datno, 0);
    TableDef again(Kind::Fixed, dir.file("locked"), false);
    EXPECT_EQ(-1, again.open(ctOPEN_EXCLUSIVE));
    EXPECT_EQ(ctERR_FILE_OPEN, isamErr());
    EXPECT_EQ(-1, again.open(ctOPEN_SHARED_READONLY));
    EXPECT_EQ(ctERR_FILE_OPEN, isamErr());
    // Another process sees the lock too.
    std::string base = t.base;
    EXPECT_EQ(ctERR_FILE_OPEN, idxtest::runInChild([base] {
                  TableDef other(Kind::Fixed, base, false);
                  return other.open() < 0 ? int(isamErr()) : 0;
              }));
    ASSERT_EQ(0, CLRFIL(datno));

    // Readers share.
    TableDef r1(Kind::Fixed, dir.file("locked"), false), r2(Kind::Fixed, dir.file("locked"), false);
    COUNT a = r1.open(ctOPEN_SHARED_READONLY), b = r2.open(ctOPEN_SHARED_READONLY);
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    EXPECT_EQ(-1, again.open(ctOPEN_EXCLUSIVE));
    CLRFIL(a);
    CLRFIL(b);
    // A data file without its index opens as one with a damaged index: the index is made again.
    ASSERT_EQ(0, ::unlink((t.base + ".idx").c_str()));
    COUNT reopened = t.open();
    ASSERT_GE(reopened, 0);
    EXPECT_EQ(0, ::access((t.base + ".idx").c_str(), F_OK));
    EXPECT_EQ(0, CLRFIL(reopened));
}

TEST_F(IsamDataFile, FourByteOffsetFileRefusesToGrowPast4GiB) {
    TableDef t(Kind::Fixed, dir.file("small"), false);
    COUNT datno = t.create();
    ASSERT_GE(datno, 0);
    FixedRec r = fixedRecord(1, 1, "one");
    ASSERT_EQ(0, ADDREC(datno, &r));
    // Leave room for about two more records below 4 GiB.
    uint64_t used = currentOffset(datno) + 64;
    ASSERT_EQ(0, isam::testAppendGap(datno, (uint64_t(1) << 32) - used - 150));
    int added = 0;
    COUNT rc = 0;
    for (uint32_t id = 2; id < 10 && rc == 0; ++id) {
        r = fixedRecord(id, 0, "x" + std::to_string(id));
        rc = ADDREC(datno, &r);
        if (rc == 0) {
            ++added;
            EXPECT_LT(currentOffset(datno), uint64_t(1) << 32);
        }
    }
    EXPECT_EQ(ctERR_ABOVE_4GB, rc);
    EXPECT_EQ(ctERR_ABOVE_4GB, isamErr());
    EXPECT_GE(added, 1);
    EXPECT_EQ(uint32_t(1 + added), DATENT(datno));
    // The refused record left no key behind.
    std::vector<uint8_t> key = idKey(uint32_t(2 + added));
    FixedRec out{};
    EXPECT_EQ(ctERR_NO_RECORD, EQLREC(COUNT(datno + 1), key.data(), &out));
    ASSERT_EQ(0, CLRFIL(datno));
    struct stat st;
    ASSERT_EQ(0, ::stat((t.base + ".dat").c_str(), &st));
    EXPECT_GT(uint64_t(st.st_size), uint64_t(4000) << 20);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20); // sparse
    // Reopened, everything below the limit is still there.
    datno = t.open();
    ASSERT_GE(datno, 0);
    EXPECT_EQ(uint32_t(1 + added), DATENT(datno));
    key = idKey(uint32_t(1 + added));
    EXPECT_EQ(0, EQLREC(COUNT(datno + 1), key.data(), &out));
    CLRFIL(datno);
}

TEST_F(IsamDataFile, DamagedRecordIsAnErrorNeverData) {
    TableDef t(Kind::Fixed, dir.file("damaged"), false);
    COUNT datno = t.create();
    ASSERT_GE(datno, 0);
    std::vector<uint64_t> offsets;
    for (uint32_t id = 1; id <= 3; ++id) {
        FixedRec r = fixedRecord(id, int32_t(id), "rec" + std::to_string(id));
        ASSERT_EQ(0, ADDREC(datno, &r));
        offsets.push_back(currentOffset(datno));
    }
    ASSERT_EQ(0, CLRFIL(datno));
    // One bit of the second record's name flips on disk.
    int fd = ::open((t.base + ".dat").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t byte;
    off_t at = off_t(offsets[1] + 24 + 10);
    ASSERT_EQ(1, ::pread(fd, &byte, 1, at));
    byte ^= 0x04;
    ASSERT_EQ(1, ::pwrite(fd, &byte, 1, at));
    ::close(fd);

    datno = t.open();
    ASSERT_GE(datno, 0);
    FixedRec out = fixedRecord(99, 99, "untouched");
    EXPECT_EQ(ctERR_READ, REDREC(datno, LONG(offsets[1]), &out));
    EXPECT_EQ(EBADMSG, sysioCod());
    EXPECT_EQ(99u, out.id);
    std::vector<uint8_t> key = idKey(2);
    EXPECT_EQ(ctERR_READ, EQLREC(COUNT(datno + 1), key.data(), &out));
    EXPECT_EQ(99u, out.id);
    // A walk reports it and goes on past it.
    ASSERT_EQ(0, FRSREC(datno, &out));
    EXPECT_EQ(1u, out.id);
    EXPECT_EQ(ctERR_READ, NXTREC(datno, &out));
    ASSERT_EQ(0, NXTREC(datno, &out));
    EXPECT_EQ(3u, out.id);
    EXPECT_EQ(ctERR_NO_RECORD, NXTREC(datno, &out));
    // So does a walk by index.
    ASSERT_EQ(0, FRSREC(COUNT(datno + 1), &out));
    EXPECT_EQ(ctERR_READ, NXTREC(COUNT(datno + 1), &out));
    ASSERT_EQ(0, NXTREC(COUNT(datno + 1), &out));
    EXPECT_EQ(3u, out.id);
    CLRFIL(datno);
}

// A writer grows its file ahead of the data. Left without a close, as a killed writer leaves it,
// that room is no damage at the next open, while bytes a torn write left in it are; a clean
// close gives the file back the size of its data.
TEST_F(IsamDataFile, RoomAheadOfTheDataIsNeitherDamageNorKept) {
    const uint32_t kGrownRecords = uint32_t(2 * isam::FileMap::kMapFrom / (sizeof(FixedRec) + 24));
    auto sizeOf = [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    };
    for (bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "torn bytes in the room" : "room untouched");
        std::string path = dir.file(torn ? "torn.dat" : "grown.dat");
        isam::RecordFileSetup setup;
        setup.fixedLength = sizeof(FixedRec);
        uint64_t end = 0;
        {
            isam::RecordFile f;
            ASSERT_EQ(0, f.create(path, setup));
            // Past the size from which the file is mapped, and so grown with room ahead.
            for (uint32_t id = 1; id <= kGrownRecords; ++id) {
                FixedRec r = fixedRecord(id, int32_t(id), "grown");
                uint64_t offset = 0;
                ASSERT_EQ(0, f.add(&r, sizeof r, offset));
            }
            end = f.endOfData();
            ASSERT_GT(sizeOf(path), end);
            f.abandon();
        }
        if (torn) {
            int fd = ::open(path.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            const char junk[] = "half a block header";
            ASSERT_EQ(ssize_t(sizeof junk), ::pwrite(fd, junk, sizeof junk, off_t(end + 64)));
            ::close(fd);
        }
        isam::RecordFile f;
        ASSERT_EQ(0, f.open(path, true));
        EXPECT_TRUE(f.wasDirty());
        isam::ScanResult found;
        ASSERT_EQ(0, f.scan(true, nullptr, found));
        EXPECT_EQ(kGrownRecords, found.records);
        EXPECT_EQ(torn ? 1u : 0u, found.damaged);
        EXPECT_EQ(end, f.endOfData());
        ASSERT_EQ(0, f.close());
        EXPECT_EQ(end, sizeOf(path));
    }
}

// The end of data may draw back below the end the header last recorded, and a longer record be
// written across it there. Left without a close, that record is kept, and the room past it is no
// damage: whether only zeros lie past the recorded end (the record's last bytes, then the room)
// or more records follow it.
TEST_F(IsamDataFile, ARecordWrittenAcrossADrawnBackEndIsKept) {
    const uint32_t kRecords = uint32_t(2 * isam::FileMap::kMapFrom / (64 + 24));
    for (uint32_t after : {0u, 3u}) {
        SCOPED_TRACE(std::to_string(after) + " records after it");
        std::string path = dir.file("across" + std::to_string(after) + ".dat");
        isam::RecordFileSetup setup;
        setup.variableLength = true;
        std::vector<uint8_t> across;
        uint64_t acrossAt = 0, end = 0;
        {
            isam::RecordFile f;
            ASSERT_EQ(0, f.create(path, setup));
            std::vector<uint8_t> r(64, 'r');
            uint64_t last = 0;
            for (uint32_t i = 0; i < kRecords; ++i) ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), last));
            ASSERT_EQ(0, f.flush());
            const uint64_t recordedEnd = f.endOfData();
            ASSERT_EQ(0, f.release(last));
            ASSERT_EQ(last, f.endOfData());
            // Its block ends 8 bytes past the recorded end, those bytes zero.
            across.assign(size_t(recordedEnd - last - isam::RecordFile::kHeaderSize + 8), 'x');
            std::fill(across.end() - 8, across.end(), 0);
            ASSERT_EQ(0, f.add(across.data(), uint32_t(across.size()), acrossAt));
            for (uint32_t i = 0; i < after; ++i) ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), last));
            end = f.endOfData();
            f.abandon();
        }
        struct stat st;
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        ASSERT_GT(uint64_t(st.st_size), end);
        expectRepairedWith(path, kRecords + after, end, acrossAt, across);
    }
}

// The same, drawn back by two records, the longer record's bytes over the place of the header's
// recorded last block: bytes there that read as a block ending at the recorded end (a user's
// record may hold any bytes) must not lead the open past the record's own header.
TEST_F(IsamDataFile, ARecordWhoseBytesLookLikeTheRecordedLastBlockIsKept) {
    const uint32_t kRecords = uint32_t(2 * isam::FileMap::kMapFrom / (64 + 24));
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    std::string path = dir.file("forged.dat");
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    std::vector<uint8_t> across;
    uint64_t acrossAt = 0, end = 0;
    {
        isam::RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        std::vector<uint8_t> r(64, 'r');
        uint64_t last = 0, before = 0;
        for (uint32_t i = 0; i < kRecords; ++i) {
            before = last;
            ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), last));
        }
        ASSERT_EQ(0, f.flush());
        const uint64_t recordedEnd = f.endOfData();
        ASSERT_EQ(0, f.release(last));
        ASSERT_EQ(0, f.release(before));
        ASSERT_EQ(before, f.endOfData());
        across.assign(size_t(recordedEnd - before - H + 8), 'x');
        std::fill(across.end() - 8, across.end(), 0);
        // A Data block's header as the engine writes it at `last`, spanning to the recorded end.
        uint8_t* forged = across.data() + (last - before - H);
        std::fill(forged, forged + H, 0);
        forged[4] = uint8_t(isam::BlockKind::Data);
        forged[7] = 0xD5;
        isam::putLe32(forged + 8, 64);
        isam::putLe32(forged + 12, uint32_t(recordedEnd - last - H));
        isam::putLe32(forged + 20, uint32_t(last - before));
        uint8_t salt[8];
        isam::putLe64(salt, last);
        isam::putLe32(forged, isam::crc32c(forged + 4, 20, isam::crc32c(salt, 8)));
        ASSERT_EQ(0, f.add(across.data(), uint32_t(across.size()), acrossAt));
        ASSERT_EQ(before, acrossAt);
        end = f.endOfData();
        f.abandon();
    }
    expectRepairedWith(path, kRecords - 1, end, acrossAt, across);
}

namespace {

// A header the engine would take for a free block of 8 bytes at `at`.
void putFreeHeader(uint8_t* raw, uint64_t at) {
    std::fill(raw, raw + isam::RecordFile::kHeaderSize, 0);
    raw[4] = uint8_t(isam::BlockKind::Free);
    raw[7] = 0xD5;
    isam::putLe32(raw + 12, 8);
    uint8_t salt[8];
    isam::putLe64(salt, at);
    isam::putLe32(raw, isam::crc32c(raw + 4, 20, isam::crc32c(salt, 8)));
}

// A file not closed cleanly with two records, then `kib` KiB of damage and sound headers in turn
// (a free block of 8 bytes every 64 bytes, nothing naming the damage before it).
void writeTurns(const std::string& path, uint64_t kib) {
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    uint64_t end = 0;
    {
        isam::RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        std::vector<uint8_t> r(100, 'r');
        uint64_t at = 0;
        ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), at));
        ASSERT_EQ(0, f.flush());
        ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), at));
        end = f.endOfData();
        f.abandon();
    }
    std::string bytes = idxtest::readFile(path).substr(0, end);
    std::string turns(kib << 10, '\x5a');
    for (size_t i = 0; i < turns.size(); i += 64)
        putFreeHeader(reinterpret_cast<uint8_t*>(&turns[i + 32]), end + i + 32);
    idxtest::writeFile(path, bytes + turns);
}

// Opens a file not closed cleanly and repairs it; the time taken.
double repairSeconds(const std::string& path, uint64_t& requests) {
    auto start = std::chrono::steady_clock::now();
    isam::RecordFile f;
    EXPECT_EQ(0, f.open(path, true));
    isam::ScanResult found;
    EXPECT_EQ(0, f.scan(true, nullptr, found));
    requests = f.stats().requests;
    EXPECT_EQ(0, f.close());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// What an open of a file not closed cleanly costs grows with the file, never with its square:
// damage and sound headers in turn, each probe past the damage looking on for a better successor
// over the same bytes again; and many free blocks of one size at the end of a fixed-length
// table, each let go in turn.
TEST_F(IsamDataFile, TheRepairOfAFileNotClosedCleanlyStaysLinear) {
    uint64_t requests[2] = {};
    const uint64_t kKib[2] = {64, 256};
    for (int i = 0; i < 2; ++i) {
        const uint64_t kib = kKib[i];
        std::string path = dir.file("turns" + std::to_string(kib) + ".dat");
        ASSERT_NO_FATAL_FAILURE(writeTurns(path, kib));
        repairSeconds(path, requests[i]);
    }
    // Four times the bytes: the reads of a linear repair grow about four times, a quadratic's 16.
    EXPECT_LT(requests[1], 8 * requests[0]) << requests[0] << " reads, then " << requests[1];
    double seconds[2] = {};
    const uint32_t kDeleted[2] = {4000, 32000};
    for (int i = 0; i < 2; ++i) {
        std::string path = dir.file("tail" + std::to_string(i) + ".dat");
        isam::RecordFileSetup setup;
        setup.fixedLength = 100;
        {
            isam::RecordFile f;
            ASSERT_EQ(0, f.create(path, setup));
            std::vector<uint8_t> r(100, 'r');
            std::vector<uint64_t> at(2 * kDeleted[i]);
            for (uint64_t& a : at) ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), a));
            ASSERT_EQ(0, f.flush());
            for (uint32_t k = kDeleted[i]; k < at.size(); ++k) ASSERT_EQ(0, f.release(at[k]));
            f.abandon();
        }
        uint64_t reads = 0;
        seconds[i] = repairSeconds(path, reads);
    }
    // Eight times the blocks: a linear repair takes about eight times as long, a quadratic one 64.
    EXPECT_LT(seconds[1], 24 * seconds[0]) << seconds[0] << " s, then " << seconds[1] << " s";
}

// A reader of a file not closed cleanly (it may not repair it) steps past each damaged place in
// physical order, one call at a time: those steps too grow with the file, never with its square.
TEST_F(IsamDataFile, AReadersWalkOverAFileNotClosedCleanlyStaysLinear) {
    uint64_t requests[2] = {};
    const uint64_t kKib[2] = {64, 256};
    for (int i = 0; i < 2; ++i) {
        std::string path = dir.file("read" + std::to_string(kKib[i]) + ".dat");
        ASSERT_NO_FATAL_FAILURE(writeTurns(path, kKib[i]));
        isam::RecordFile f;
        ASSERT_EQ(0, f.open(path, false));
        ASSERT_TRUE(f.wasDirty());
        uint64_t at = 0, records = 0, damaged = 0;
        int rc = f.forwardFrom(isam::RecordFile::kFirstBlock, at);
        for (; rc != ctERR_NO_RECORD; rc = f.forwardFrom(f.blockAfter(at), at)) {
            ASSERT_TRUE(rc == 0 || rc == ctERR_READ) << rc;
            ++(rc == 0 ? records : damaged);
        }
        EXPECT_EQ(2u, records);
        EXPECT_EQ(kKib[i] << 4, damaged);
        requests[i] = f.stats().requests;
        f.abandon();
    }
    // Four times the bytes: about four times the reads, where a quadratic walk takes 16.
    EXPECT_LT(requests[1], 8 * requests[0]) << requests[0] << " reads, then " << requests[1];
}

// Where blocks of these payload capacities start, one after another from the first, and where the last ends.
static std::vector<uint64_t> blockStarts(const std::vector<uint32_t>& lengths) {
    std::vector<uint64_t> at(lengths.size() + 1, isam::RecordFile::kFirstBlock);
    for (size_t i = 0; i < lengths.size(); ++i) at[i + 1] = at[i] + isam::RecordFile::kHeaderSize + lengths[i];
    return at;
}

// Seals a block header the engine would take for its own at `at`.
static void sealHeader(uint8_t* raw, uint64_t at) {
    uint8_t salt[8];
    isam::putLe64(salt, at);
    isam::putLe32(raw, isam::crc32c(raw + 4, 20, isam::crc32c(salt, 8)));
}

// Writes at `s` a free block's header that the engine would take for its own at `at`, ending at `end`.
static void sealStaleFreeHeader(uint8_t* s, uint64_t at, uint64_t end, uint32_t prevSpan = 0) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    std::fill(s, s + H, 0);
    s[4] = uint8_t(isam::BlockKind::Free);
    s[7] = 0xD5;
    isam::putLe32(s + 12, uint32_t(end - at - H));
    isam::putLe32(s + 20, prevSpan);
    sealHeader(s, at);
}

// Puts in the bytes of a record of 104 bytes, to be added at `at`, a free block's header that,
// read at its place, spans the record's rest and the next two blocks (naming `prevSpan`).
static void putStaleFreeHeader(std::vector<uint8_t>& record, uint64_t at, uint32_t prevSpan = 0) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize, kSpan = H + 104;
    sealStaleFreeHeader(record.data() + 8, at + H + 8, at + 3 * kSpan, prevSpan);
}

// Damages the header at `at` and makes the block at `next` name no block before it.
static void damageUnnamed(std::string& bytes, uint64_t at, uint64_t next) {
    bytes[at] ^= '\xff';
    uint8_t* h = reinterpret_cast<uint8_t*>(&bytes[next]);
    isam::putLe32(h + 20, 0);
    sealHeader(h, next);
}

// A file of 2 * places + 1 records of 104 bytes, at `at`, the odd ones damaged, each holding a
// stale free header over the next two records when staleInside.
static void writeAlternateDamage(const std::string& path, uint32_t places, bool staleInside, std::vector<uint64_t>& at) {
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    at.assign(2 * places + 1, 0);
    uint64_t end = 0;
    {
        isam::RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        for (uint32_t i = 0; i < at.size(); ++i) {
            std::vector<uint8_t> r(104, 'r');
            if (staleInside && i % 2) putStaleFreeHeader(r, f.endOfData());
            ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), at[i]));
        }
        ASSERT_EQ(0, f.flush());
        end = f.endOfData();
        f.abandon();
    }
    std::string bytes = idxtest::readFile(path).substr(0, end);
    for (uint32_t i = 1; i < at.size(); i += 2) bytes[at[i]] ^= '\xff';
    idxtest::writeFile(path, bytes);
}

// Past a damaged header the repair goes on at the sound header that names the damaged block as
// the one before it, not at a header in that block's bytes (a user's record may hold any) whose
// span runs over the records after it: neither when a few damaged headers that nothing names,
// early in the file, made each of the repair's walks (redo copies, moved copies, the torn tail,
// the scan itself) look on to the file's end, nor when the header in the bytes names as the one
// before it the sound block that ends at the damage.
TEST_F(IsamDataFile, ARepairGoesOnAtTheRecordThatNamesADamagedBlock) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    constexpr uint32_t kRecords = 8192, kSpan = H + 104;
    const uint32_t kStale = 12; // the damaged block, a free block's header in its bytes
    struct Case {
        const char* name;
        std::vector<uint32_t> unnamed; // damaged blocks that the block after does not name
        bool namesBlockBefore;         // the header in the bytes names the block before as its own
    };
    for (const Case& c : {Case{"unnamed damage before", {1, 3}, false}, Case{"names the block before", {}, true}}) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("named.dat");
        std::remove(path.c_str());
        isam::RecordFileSetup setup;
        setup.variableLength = true;
        std::vector<uint64_t> at(kRecords);
        {
            isam::RecordFile f;
            ASSERT_EQ(0, f.create(path, setup));
            std::vector<uint8_t> r(104, 'r');
            for (uint32_t i = 0; i < kRecords; ++i) {
                if (i == kStale) putStaleFreeHeader(r, f.endOfData(), c.namesBlockBefore ? kSpan + H + 8 : 0);
                ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), at[i]));
                std::fill(r.begin(), r.end(), 'r');
                if (i > 0) {
                    ASSERT_EQ(at[i - 1] + kSpan, at[i]);
                }
            }
            ASSERT_EQ(0, f.flush());
            f.abandon();
        }
        std::string bytes = idxtest::readFile(path);
        auto header = [&](uint32_t i) { return reinterpret_cast<uint8_t*>(&bytes[at[i]]); };
        for (uint32_t i : c.unnamed) damageUnnamed(bytes, at[i], at[i + 1]);
        header(kStale)[0] ^= 0xff;
        idxtest::writeFile(path, bytes);
        isam::RecordFile f;
        ASSERT_EQ(0, f.open(path, true));
        isam::ScanResult found;
        std::set<uint64_t> seen;
        ASSERT_EQ(0, f.scan(true, [&](uint64_t p, const std::vector<uint8_t>&) { return seen.insert(p), 0; }, found));
        EXPECT_EQ(kRecords - 1 - c.unnamed.size(), found.records);
        EXPECT_EQ(1u, seen.count(at[kStale + 1]));
        EXPECT_EQ(1u, seen.count(at[kStale + 2]));
        ASSERT_EQ(0, f.close());
    }
}

// The repair lets a moved record's old copy go where its walk past damage meets the new copy; the
// scan must meet it there too, also once damage that nothing names has spent most of the walks'
// look-ahead and a torn tail follows. The file's size leaves, at the damaged block before the new
// copy, enough look-ahead to find the block that names it for a walk to the file's end, and none
// for a walk to the start of the torn tail.
TEST_F(IsamDataFile, ARecordMovedPastDamageIsFoundOnceWhenATornTailFollows) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    constexpr uint32_t kSpan = H + 104, kRecords = 20314, kTail = 32768;
    constexpr uint32_t kOld = 50, kDamaged = 100, kMoved = kDamaged + 2, kTag = 0xabcdu;
    std::string path = dir.file("moved.dat");
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    std::vector<uint64_t> at(kRecords);
    uint64_t end = 0;
    {
        isam::RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        for (uint32_t i = 0; i < kRecords; ++i) {
            std::vector<uint8_t> r(104, 'r');
            isam::putLe32(r.data(), i == kOld || i == kMoved ? kTag : i);
            isam::BlockKind kind = isam::BlockKind::Data;
            if (i == kDamaged) putStaleFreeHeader(r, f.endOfData());
            if (i == kMoved) {
                // The new copy of the record at kOld, not yet settled.
                kind = isam::BlockKind::Moving;
                isam::putLe64(r.data() + 96, at[kOld]);
            }
            ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), at[i], kind));
            ASSERT_EQ(isam::RecordFile::kFirstBlock + uint64_t(i) * kSpan, at[i]);
        }
        ASSERT_EQ(0, f.flush());
        end = f.endOfData();
        f.abandon();
    }
    std::string bytes = idxtest::readFile(path).substr(0, end) + std::string(kTail, '\x5a');
    // Eleven damaged blocks that the block after does not name, each probe looking 1 MiB on.
    for (uint32_t i = 1; i <= 21; i += 2) damageUnnamed(bytes, at[i], at[i + 1]);
    bytes[at[kDamaged]] ^= '\xff';
    idxtest::writeFile(path, bytes);
    isam::RecordFile f;
    ASSERT_EQ(0, f.open(path, true));
    isam::ScanResult found;
    uint32_t moved = 0;
    ASSERT_EQ(0, f.scan(true,
                        [&](uint64_t, const std::vector<uint8_t>& r) {
                            moved += isam::getLe32(r.data()) == kTag;
                            return 0;
                        },
                        found));
    EXPECT_EQ(1u, moved);
    ASSERT_EQ(0, f.close());
}

// A reader of a file not closed cleanly meets each damaged place as often as it walks over it,
// from wherever its walk starts: a place it met before leads it to the same block again. Six
// damaged blocks that nothing names (each probe looking 1 MiB on) before one whose bytes hold a
// stale free header spanning the next two records; the file is sized so that one walk's
// look-ahead reaches the block that names it, and not two walks'.
TEST_F(IsamDataFile, AReaderMeetsADamagedPlaceAlikeEachTimeItWalksOverIt) {
    constexpr uint32_t kRecords = 20000, kDamaged = 40;
    std::string path = dir.file("again.dat");
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    std::vector<uint64_t> at(kRecords);
    uint64_t end = 0;
    {
        isam::RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        for (uint32_t i = 0; i < kRecords; ++i) {
            std::vector<uint8_t> r(104, 'r');
            if (i == kDamaged) putStaleFreeHeader(r, f.endOfData());
            ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), at[i]));
        }
        ASSERT_EQ(0, f.flush());
        end = f.endOfData();
        f.abandon();
    }
    std::string bytes = idxtest::readFile(path).substr(0, end);
    for (uint32_t i = 1; i <= 11; i += 2) damageUnnamed(bytes, at[i], at[i + 1]);
    bytes[at[kDamaged]] ^= '\xff';
    idxtest::writeFile(path, bytes);
    const uint64_t expected = kRecords - 7;

    // Records met walking forward from `from`; `backAndForth` steps back and on again after each
    // damaged place.
    auto walk = [&](isam::RecordFile& f, uint64_t from, bool backAndForth) {
        uint64_t records = 0, x = 0;
        int rc = f.forwardFrom(from, x);
        while (rc != ctERR_NO_RECORD) {
            EXPECT_TRUE(rc == 0 || rc == ctERR_READ) << rc;
            if (rc) {
                for (int i = 0; backAndForth && i < 3; ++i) {
                    uint64_t y = 0, back = 0;
                    EXPECT_EQ(0, f.forwardFrom(f.blockAfter(x), y));
                    EXPECT_EQ(0, f.backwardFrom(y, back));
                }
            }
            records += rc == 0;
            rc = f.forwardFrom(f.blockAfter(x), x);
        }
        return records;
    };
    struct Case {
        const char* name;
        bool fromFirstBlockFirst; // a whole walk before
        bool backAndForth;
    } cases[] = {
        {"a second walk that starts past the first block", true, false},
        {"one walk that steps back over each damaged place and on again", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        isam::RecordFile f;
        ASSERT_EQ(0, f.open(path, false));
        ASSERT_TRUE(f.wasDirty());
        if (c.fromFirstBlockFirst) {
            EXPECT_EQ(expected, walk(f, isam::RecordFile::kFirstBlock, false));
        }
        // The second walk starts at the block after the first record: it meets one record less.
        const uint64_t from = c.fromFirstBlockFirst ? at[1] : isam::RecordFile::kFirstBlock;
        EXPECT_EQ(expected - c.fromFirstBlockFirst, walk(f, from, c.backAndForth));
        f.abandon();
    }
}

// A reader's walks over a file of many damaged places keep a bounded memory of them, and meet
// each place alike every time. Every other record damaged: named by the next (no look-ahead), or
// holding a stale free header over the next two records, so that each probe looks on to the next
// record; more such places than a reader remembers, the heap as a walk leaves it measured.
TEST_F(IsamDataFile, AReaderOfManyDamagedPlacesKeepsABoundedMemoryOfThem) {
    struct Case {
        const char* name;
        uint32_t places;
        bool staleInside;
    } cases[] = {
        {"damage the next record names", 1u << 18, false},
        {"damage a look-ahead passes, more places than remembered", (1u << 16) + 4096, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(std::string(c.staleInside ? "stale" : "named") + "-damage.dat");
        std::vector<uint64_t> at;
        ASSERT_NO_FATAL_FAILURE(writeAlternateDamage(path, c.places, c.staleInside, at));

        isam::RecordFile f;
        ASSERT_EQ(0, f.open(path, false));
        auto walk = [&](uint64_t from) {
            uint64_t records = 0, x = 0;
            int rc = f.forwardFrom(from, x);
            while (rc != ctERR_NO_RECORD) {
                records += rc == 0;
                rc = f.forwardFrom(f.blockAfter(x), x);
            }
            return records;
        };
        const size_t heapBefore = mallinfo2().uordblks;
        const uint64_t records = walk(isam::RecordFile::kFirstBlock);
        const size_t grown = mallinfo2().uordblks - std::min(heapBefore, mallinfo2().uordblks);
        EXPECT_LT(grown, size_t(8) << 20) << "bytes of heap a walk over " << c.places << " damaged places kept";
        EXPECT_LE(records, uint64_t(c.places + 1));
        EXPECT_GE(records, uint64_t(c.places / 2));
        // A second walk from the block after the first record meets each place as the first did.
        EXPECT_EQ(records - 1, walk(at[1]));
        f.abandon();
    }
}

// Records by their first four bytes, as a scan visits them.
static std::multiset<uint32_t> tagsScanned(const std::string& path, bool repair) {
    std::multiset<uint32_t> seen;
    isam::RecordFile f;
    EXPECT_EQ(0, f.open(path, repair));
    isam::ScanResult result;
    EXPECT_EQ(0, f.scan(repair,
                        [&](uint64_t, const std::vector<uint8_t>& r) {
                            seen.insert(isam::getLe32(r.data()));
                            return 0;
                        },
                        result));
    EXPECT_EQ(0, repair ? f.close() : (f.abandon(), 0));
    return seen;
}

// The calls to the files that `session` makes over `bytes` at `path`.
static long callsOf(const std::string& path, const std::string& bytes, const std::function<void()>& session) {
    idxtest::writeFile(path, bytes);
    storagefaults::failCall(0, 0);
    session();
    const long calls = storagefaults::calls();
    storagefaults::off();
    return calls;
}

// `session` over `bytes` at `path`, the power cut at its call `cutAt` (`seed` draws the fate of
// its writes since the last sync), then the file repaired: its records.
// A variable-length file at `path` of records of `lengths`, each tagged with its number in its
// first four bytes and laid where `blockStarts` says, `shape` given each record's bytes before its
// add, those at `released` released, closed.
static void writeTaggedRecords(const std::string& path, const std::vector<uint32_t>& lengths,
                               const std::vector<uint64_t>& released,
                               const std::function<void(uint32_t, std::vector<uint8_t>&)>& shape = {}) {
    const std::vector<uint64_t> at = blockStarts(lengths);
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    isam::RecordFile f;
    ASSERT_EQ(0, f.create(path, setup));
    for (uint32_t i = 0; i < lengths.size(); ++i) {
        std::vector<uint8_t> r(lengths[i], 'r');
        isam::putLe32(r.data(), i);
        if (shape) shape(i, r);
        uint64_t offset = 0;
        ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), offset));
        ASSERT_EQ(at[i], offset);
    }
    for (uint64_t offset : released) ASSERT_EQ(0, f.release(offset));
    ASSERT_EQ(0, f.close());
}

// A session that releases every `step`-th record of `at` from `first` on and dies without a close.
static std::function<void()> releasingEvery(const std::string& path, const std::vector<uint64_t>& at,
                                            size_t first, size_t step) {
    return [&path, &at, first, step] {
        isam::RecordFile f;
        if (f.open(path, true)) return;
        for (size_t i = first; i < at.size(); i += step)
            if (f.release(at[i])) break;
        f.abandon();
    };
}

static std::multiset<uint32_t> tagsAfterCut(const std::string& path, const std::string& bytes,
                                            const std::function<void()>& session, long cutAt, uint64_t seed) {
    idxtest::writeFile(path, bytes);
    storagefaults::startPowerLoss(seed * 131 + uint64_t(cutAt), cutAt);
    session();
    storagefaults::applyPowerCut();
    return tagsScanned(path, true);
}

// The repair of `bytes` cut at each of its calls (`fates` fates of its unsynced writes), then
// repaired again: the records are `expected`, and `then` (if any) holds of the file.
static void cutRepairAtEachCall(const std::string& path, const std::string& bytes,
                                const std::multiset<uint32_t>& expected, uint64_t fates,
                                const std::function<void()>& then = nullptr) {
    auto repair = [&] {
        isam::RecordFile f;
        isam::ScanResult ignored;
        if (f.open(path, true) == 0 && f.scan(true, nullptr, ignored) == 0) f.close();
    };
    const long calls = callsOf(path, bytes, repair);
    ASSERT_GT(calls, 0);
    for (long cutAt = 1; cutAt <= calls; ++cutAt) {
        for (uint64_t seed = 0; seed < fates; ++seed) {
            SCOPED_TRACE("cut at call " + std::to_string(cutAt) + ", seed " + std::to_string(seed));
            ASSERT_EQ(expected, tagsAfterCut(path, bytes, repair, cutAt, seed));
            if (then) {
                ASSERT_NO_FATAL_FAILURE(then());
            }
        }
    }
}

// The repair's scan tidies stale headers out of free blocks; a probe past damage further on may
// ask whether such a header, behind the scan, ends at the damage (the block after names it): the
// scan must answer as the moves' walk before it did, over the bytes as they were. A free block
// holds a stale header that ends at a damaged record; that record's bytes hold a stale free header
// spanning the next two blocks; the block after the damage names the stale header before it; the
// one after that is the unsettled new copy of a record moved from before. The freed record is
// short, or long enough that its stale header lies sectors before the damage: a power cut may then
// keep the tidying and lose the scan's own writes over the damage and the moved copy.
TEST_F(IsamDataFile, ARepairKeepsTheRecordsAfterDamageThatAStaleHeaderItTidiesLedTo) {
    for (uint32_t freedLength : {104u, 2000u}) {
        SCOPED_TRACE("freed record of " + std::to_string(freedLength) + " bytes");
        constexpr uint32_t kRecords = 20, kOld = 5, kFree = 10, kDamaged = 11, kMoved = 13, kTag = 0xabcdu;
        constexpr uint32_t H = isam::RecordFile::kHeaderSize;
        std::string path = dir.file("tidied" + std::to_string(freedLength) + ".dat");
        isam::RecordFileSetup setup;
        setup.variableLength = true;
        std::vector<uint64_t> at(kRecords);
        uint64_t end = 0;
        {
            isam::RecordFile f;
            ASSERT_EQ(0, f.create(path, setup));
            for (uint32_t i = 0; i < kRecords; ++i) {
                std::vector<uint8_t> r(i == kFree ? freedLength : 104, 'r');
                isam::putLe32(r.data(), i == kOld || i == kMoved ? kTag : i);
                isam::BlockKind kind = isam::BlockKind::Data;
                if (i == kDamaged) putStaleFreeHeader(r, f.endOfData());
                if (i == kMoved) {
                    kind = isam::BlockKind::Moving;
                    isam::putLe64(r.data() + 96, at[kOld]);
                }
                ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), at[i], kind));
            }
            ASSERT_EQ(0, f.flush());
            end = f.endOfData();
            f.abandon();
        }
        std::string bytes = idxtest::readFile(path).substr(0, end);
        auto header = [&](uint64_t offset) { return reinterpret_cast<uint8_t*>(&bytes[offset]); };
        // The record at kFree freed, a stale free header in its bytes ending at the damaged record.
        uint8_t* freed = header(at[kFree]);
        freed[4] = uint8_t(isam::BlockKind::Free);
        isam::putLe32(freed + 8, 0);
        isam::putLe32(freed + 16, 0);
        sealHeader(freed, at[kFree]);
        const uint64_t stale = at[kFree] + H + 8;
        sealStaleFreeHeader(header(stale), stale, at[kDamaged]);
        isam::putLe32(header(at[kDamaged + 1]) + 20, uint32_t(at[kDamaged + 1] - stale));
        sealHeader(header(at[kDamaged + 1]), at[kDamaged + 1]);
        bytes[at[kDamaged]] ^= '\xff';
        idxtest::writeFile(path, bytes);

        auto scan = [&](bool repair) { return tagsScanned(path, repair); };
        std::multiset<uint32_t> expected;
        for (uint32_t i = 0; i < kRecords; ++i)
            if (i != kFree && i != kDamaged && i != kMoved) expected.insert(i == kOld ? kTag : i);
        EXPECT_EQ(expected, scan(false)) << "before the repair";
        EXPECT_EQ(expected, scan(true));
        EXPECT_EQ(expected, scan(false)) << "after the repair";

        // The repair cut at each of its calls (three fates of its unsynced writes), then repaired.
        // The long freed record's fault shows in about one fate of a cut point in 24.
        ASSERT_NO_FATAL_FAILURE(cutRepairAtEachCall(path, bytes, expected, freedLength > 512 ? 24u : 3u));
    }
}

// A create writes both files under private names first; a process killed there leaves them.
// The next create of the table removes those of processes that have ended, never a live one's.
TEST_F(IsamDataFile, ACreateRemovesWhatKilledCreatesOfTheTableLeft) {
    TableDef t(Kind::Fixed, dir.file("tab"), false);
    fflush(nullptr);
    pid_t dead = ::fork();
    if (dead == 0) ::raise(SIGKILL);
    ::waitpid(dead, nullptr, 0);
    idxtest::ForkedHolder live([] { return true; });
    const std::string deadMade = "." + std::to_string(dead) + "-0.new";
    const std::string liveMade = "." + std::to_string(live.pid()) + "-0.new";
    for (const std::string& left : {t.base + ".dat" + deadMade, t.base + ".idx" + deadMade, t.base + ".dat" + liveMade})
        idxtest::writeFile(left, "cut");
    COUNT datno = t.create();
    ASSERT_GE(datno, 0) << isamErr();
    EXPECT_EQ((std::vector<std::string>{"tab.dat", "tab.dat" + liveMade, "tab.idx"}), idxtest::listFolder(dir.path()));
    EXPECT_EQ(0, CLRFIL(datno));
}

// A reader's walk over a file not closed cleanly finds the records a scan finds, however many
// damaged places it steps past, more than it remembers among them: every other record damaged,
// each holding a stale free header over the next two records, so that each probe looks on to the
// record after it. A walk that starts at a place met before, remembered or past those remembered,
// goes the same way, and so does a walk from the first block again.
TEST_F(IsamDataFile, AReadersWalkFindsWhatTheScanFindsPastManyDamagedPlaces) {
    for (uint32_t places : {(1u << 16) - 1, 1u << 16, (1u << 16) + 1, (1u << 16) + 8}) {
        SCOPED_TRACE(std::to_string(places) + " damaged places");
        std::string path = dir.file("places" + std::to_string(places) + ".dat");
        std::vector<uint64_t> at;
        ASSERT_NO_FATAL_FAILURE(writeAlternateDamage(path, places, true, at));

        isam::RecordFile f;
        ASSERT_EQ(0, f.open(path, false));
        std::set<uint64_t> scanned;
        isam::ScanResult result;
        ASSERT_EQ(0, f.scan(false,
                            [&](uint64_t offset, const std::vector<uint8_t>&) {
                                scanned.insert(offset);
                                return 0;
                            },
                            result));
        ASSERT_EQ(size_t(places + 1), scanned.size());
        auto walk = [&](uint64_t from) {
            std::set<uint64_t> walked;
            uint64_t x = 0;
            int rc = f.forwardFrom(from, x);
            while (rc != ctERR_NO_RECORD) {
                if (rc == 0) walked.insert(x);
                rc = f.forwardFrom(f.blockAfter(x), x);
            }
            return walked;
        };
        auto from = [&](uint32_t i) { return std::set<uint64_t>(scanned.lower_bound(at[i]), scanned.end()); };
        const std::set<uint64_t> first = walk(isam::RecordFile::kFirstBlock);
        EXPECT_EQ(scanned.size(), first.size());
        EXPECT_TRUE(first == scanned);
        EXPECT_TRUE(walk(at[1]) == from(1)) << "from the first place";
        EXPECT_TRUE(walk(at[at.size() - 2]) == from(uint32_t(at.size() - 2))) << "from the last place";
        EXPECT_TRUE(walk(isam::RecordFile::kFirstBlock) == scanned) << "from the first block again";
        f.abandon();
    }
}

// Six records tagged 0 to 5, flushed, the third's header 8 bytes before a sector's end and the
// second's bytes holding a stale free header over the third and fourth; `at` gets their offsets
// and the end of the last.
static constexpr uint32_t kStaleHolder = 1, kAcross = 2;
static void addAcrossSectorRecords(isam::RecordFile& f, const std::string& path, std::vector<uint64_t>& at) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    const std::vector<uint32_t> lengths = {368, 600, 104, 600, 104, 40};
    constexpr uint32_t kStaleEnd = 4;
    at = blockStarts(lengths);
    ASSERT_EQ(512u - 8, at[kAcross] % 512);
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    ASSERT_EQ(0, f.create(path, setup));
    for (uint32_t i = 0; i < std::size(lengths); ++i) {
        std::vector<uint8_t> r(lengths[i], 'r');
        isam::putLe32(r.data(), i);
        if (i == kStaleHolder) sealStaleFreeHeader(r.data() + 8, at[i] + H + 8, at[kStaleEnd]);
        uint64_t offset = 0;
        ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), offset));
        ASSERT_EQ(at[i], offset);
    }
    ASSERT_EQ(0, f.flush());
}

// A repair that turns a record with damaged bytes free writes its header whole or not at all: the
// record's header lies across a sector and names the damaged block before it, whose bytes hold a
// stale free header over that record and the next. Torn by a power cut, it named nothing, and the
// next repair went on past the damage at the stale header, over the record after it.
TEST_F(IsamDataFile, ARecordARepairTurnsFreeAcrossASectorStillNamesTheDamageBeforeIt) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    constexpr uint32_t kDamaged = kStaleHolder, kFreed = kAcross;
    std::vector<uint64_t> at;
    std::string path = dir.file("freed-across.dat");
    {
        isam::RecordFile f;
        ASSERT_NO_FATAL_FAILURE(addAcrossSectorRecords(f, path, at));
        f.abandon();
    }
    std::string bytes = idxtest::readFile(path).substr(0, at.back());
    bytes[at[kDamaged]] ^= '\xff';
    bytes[at[kFreed] + H + 4] ^= '\x55';
    idxtest::writeFile(path, bytes);

    const std::multiset<uint32_t> expected{0, 3, 4, 5};
    EXPECT_EQ(expected, tagsScanned(path, true));
    ASSERT_NO_FATAL_FAILURE(cutRepairAtEachCall(path, bytes, expected, 16));
}

// Writes at `s` what reads, at `at`, as a redo copy whose write puts over the block at `target`
// (`length` bytes of payload) a sound header and 'X' bytes, and whose span ends at `end`.
static size_t sealRedoLookAlike(uint8_t* s, uint64_t at, uint64_t target, uint32_t length, uint64_t end) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    std::vector<uint8_t> payload(8 + H + length, 'X');
    isam::putLe64(payload.data(), target);
    uint8_t* w = payload.data() + 8;
    std::fill(w, w + H, 0);
    w[4] = uint8_t(isam::BlockKind::Data);
    w[7] = 0xD5;
    isam::putLe32(w + 8, length);
    isam::putLe32(w + 12, length);
    isam::putLe32(w + 16, isam::crc32c(w + H, length));
    sealHeader(w, target);
    std::fill(s, s + H, 0);
    s[4] = uint8_t(isam::BlockKind::Redo);
    s[7] = 0xD5;
    isam::putLe32(s + 8, uint32_t(payload.size()));
    isam::putLe32(s + 12, uint32_t(end - at - H));
    isam::putLe32(s + 16, isam::crc32c(payload.data(), payload.size()));
    sealHeader(s, at);
    std::copy(payload.begin(), payload.end(), s + H);
    return H + payload.size();
}

struct LookAlikeCase {
    const char* name;
    uint32_t at;          // the look-alike's place in the holder's bytes
    uint32_t rewrittenTo; // the holder's length after an in-place rewrite; 0: none
};

// A record's bytes are a user's, and so are the bytes a shorter rewrite leaves behind them: they
// may hold what reads as a redo copy, sealed for its place, whose span runs past the record over
// a torn tail. The repair's replay must not take it for a copy of its own, writing its bytes over
// another record and a free header into this one.
static void expectLookAlikeNotReplayed(idxtest::TempDir& dir, const LookAlikeCase& c) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("lookalike.dat");
        std::remove(path.c_str());
        isam::RecordFileSetup setup;
        setup.variableLength = true;
        std::vector<uint8_t> victim(104, 'v'), holder(256, 'h'), last(104, 't');
        uint64_t victimAt = 0, holderAt = 0, lastAt = 0, at = 0;
        {
            isam::RecordFile f;
            ASSERT_EQ(0, f.create(path, setup));
            ASSERT_EQ(0, f.add(victim.data(), uint32_t(victim.size()), victimAt));
            for (int i = 0; i < 3; ++i) ASSERT_EQ(0, f.add(victim.data(), uint32_t(victim.size()), at));
            holderAt = f.endOfData();
            const uint64_t lastEnd = holderAt + H + holder.size() + H + last.size();
            sealRedoLookAlike(holder.data() + c.at, holderAt + H + c.at, victimAt, uint32_t(victim.size()), lastEnd);
            ASSERT_EQ(0, f.add(holder.data(), uint32_t(holder.size()), at));
            ASSERT_EQ(holderAt, at);
            if (c.rewrittenTo) {
                holder.assign(c.rewrittenTo, 'h');
                bool fitted = false;
                ASSERT_EQ(0, f.rewrite(holderAt, holder.data(), c.rewrittenTo, fitted));
                ASSERT_TRUE(fitted);
            }
            ASSERT_EQ(0, f.add(last.data(), uint32_t(last.size()), lastAt));
            ASSERT_EQ(lastEnd, lastAt + H + last.size());
            ASSERT_EQ(0, f.flush());
            f.abandon();
        }
        // The last append's header torn by a power cut: damage with nothing sound after it.
        std::string bytes = idxtest::readFile(path);
        bytes[lastAt] ^= '\xff';
        idxtest::writeFile(path, bytes);
        isam::RecordFile f;
        ASSERT_EQ(0, f.open(path, true));
        isam::ScanResult found;
        ASSERT_EQ(0, f.scan(true, nullptr, found));
        EXPECT_EQ(5u, found.records);
        std::vector<uint8_t> read;
        EXPECT_EQ(0, f.read(victimAt, read));
        EXPECT_EQ(victim, read);
        EXPECT_EQ(0, f.read(holderAt, read));
        EXPECT_EQ(holder, read);
        ASSERT_EQ(0, f.close());
    }
}

// Before: the victim read back as the look-alike's 'X' bytes, the holder was lost (749), 4 of 5
// records found.
TEST_F(IsamDataFile, ARedoCopyLookAlikeInARecordBeforeATornTailIsNotReplayed) {
    expectLookAlikeNotReplayed(dir, {"in the record's bytes", 8, 0});
}

// The bytes a shorter in-place rewrite leaves in the block's unused room are zeroed. Before: they
// were taken for a repair's own copy there, and the victim read back as the look-alike's 'X' bytes.
TEST_F(IsamDataFile, ARedoCopyLookAlikeLeftByAShorterRewriteIsNotReplayed) {
    expectLookAlikeNotReplayed(dir, {"left behind by a shorter rewrite", 48, 16});
}

// The repair's moves' pass frees a moved record's old copy whole or not at all: the old copy's
// header lies across a sector and names the damaged block before it, whose bytes hold a stale
// free header over the old copy and the next record. Torn by a power cut, it named nothing, and
// the next repair went on past the damage at the stale header, over the record after it.
TEST_F(IsamDataFile, AMovedRecordsOldCopyTheRepairFreesStillNamesTheDamageBeforeIt) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    constexpr uint32_t kDamaged = kStaleHolder, kOld = kAcross, kMovedLength = 200;
    std::vector<uint64_t> at;
    std::string path = dir.file("moved-across.dat");
    uint64_t end = 0;
    {
        isam::RecordFile f;
        ASSERT_NO_FATAL_FAILURE(addAcrossSectorRecords(f, path, at));
        // The old copy's record moves to the end; the move is never settled.
        std::vector<uint8_t> r(kMovedLength, 'm');
        isam::putLe32(r.data(), kOld);
        isam::RecordFile::Spot spot;
        ASSERT_EQ(0, f.prepareMove(at[kOld]));
        ASSERT_EQ(0, f.choose(kMovedLength + isam::RecordFile::kMoveExtra, spot));
        ASSERT_EQ(0, f.move(spot, r.data(), kMovedLength, at[kOld]));
        ASSERT_EQ(at.back(), spot.offset);
        end = spot.offset + H + kMovedLength + isam::RecordFile::kMoveExtra;
        f.abandon();
    }
    std::string bytes = idxtest::readFile(path).substr(0, end);
    bytes[at[kDamaged]] ^= '\xff';
    idxtest::writeFile(path, bytes);

    const std::multiset<uint32_t> expected{0, kOld, 3, 4, 5};
    EXPECT_EQ(expected, tagsScanned(path, true));
    ASSERT_NO_FATAL_FAILURE(cutRepairAtEachCall(path, bytes, expected, 16));
}

// Two neighbours' headers written across a sector between two syncs are never torn together.
// After a clean close, a session adds a record into the free block before a record, the added
// bytes holding a stale free header over that record and the next, and either releases that
// record or splits the free block, the leftover's header after the added one's. Both headers
// cross a sector. A power cut that tore both left nothing naming the damage, and the repair went
// on past it at the stale header, over the record after: a record on the disk at the close, lost.
TEST_F(IsamDataFile, AReleasedRecordsHeaderStillNamesTheDamageBeforeItAfterACut) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    constexpr uint32_t kAdded = 1, kReleased = 2, kStaleEnd = 4, kAddedTag = 100;
    struct Case {
        const char* name;
        std::vector<uint32_t> lengths;
        bool split;      // the free block holds the two records before the close, and is split
        uint32_t length; // of the added record
    };
    // The leftover of a split, 24 + 480 bytes on, is at 496 in its sector; the record after it
    // lies in another sector than the leftover's header's end.
    const Case cases[] = {{"release after the add", {480, 488, 104, 600, 104, 40}, false, 488},
                          {"leftover of a split", {480, 488, 600, 104, 600, 40}, true, 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint64_t> at = blockStarts(c.lengths);
        const uint64_t second = c.split ? at[kAdded] + H + c.length : at[kReleased];
        ASSERT_EQ(512u - 8, at[kAdded] % 512);
        ASSERT_GT(second % 512, 512u - H);
        std::string path = dir.file(std::string(c.split ? "split" : "released") + "-across.dat");
        std::vector<uint64_t> freed{at[kAdded]};
        if (c.split) freed.push_back(at[kReleased]);
        ASSERT_NO_FATAL_FAILURE(writeTaggedRecords(path, c.lengths, freed));
        const std::string closed = idxtest::readFile(path);
        std::vector<uint8_t> added(c.length, 'a');
        isam::putLe32(added.data(), kAddedTag);
        // In the sector after the added record's header's start, which a cut may keep alone.
        constexpr uint32_t kStaleAt = 152;
        sealStaleFreeHeader(added.data() + kStaleAt, at[kAdded] + H + kStaleAt, at[kStaleEnd]);
        auto session = [&] {
            isam::RecordFile f;
            uint64_t offset = 0;
            if (f.open(path, true) || f.add(added.data(), uint32_t(added.size()), offset)) return;
            EXPECT_EQ(at[kAdded], offset);
            if (!c.split) f.release(at[kReleased]);
            f.abandon();
        };
        const long calls = callsOf(path, closed, session);
        ASSERT_GT(calls, 0);
        for (long cutAt = 1; cutAt <= calls + 1; ++cutAt) {
            // Both headers torn, the stale one kept: about one fate in 18 of the last cut point.
            for (uint64_t seed = 0; seed < 64; ++seed) {
                SCOPED_TRACE("cut at call " + std::to_string(cutAt) + ", seed " + std::to_string(seed));
                const std::multiset<uint32_t> seen = tagsAfterCut(path, closed, session, cutAt, seed);
                for (uint32_t kept : {0u, 3u, 4u, 5u}) ASSERT_EQ(1u, seen.count(kept)) << "record " << kept;
                ASSERT_GE(1u, seen.count(kReleased));
                ASSERT_GE(1u, seen.count(kAddedTag));
            }
        }
    }
}

// Past the bound on the headers across a sector remembered between two syncs, a sync comes first
// and the count starts again: a session releasing every other record, each header across a
// sector, past that bound, cut at each of its last calls, keeps every other record once.
TEST_F(IsamDataFile, ReleasesAcrossASectorPastTheRememberedBoundLoseNoRecord) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize, kBound = 4096, kRecords = 2 * kBound + 10;
    std::string path = dir.file("many-across.dat");
    std::vector<uint64_t> at(kRecords);
    {
        isam::RecordFileSetup setup;
        setup.variableLength = true;
        isam::RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        for (uint32_t i = 0; i < kRecords; ++i) {
            // After the first, every block spans 512 bytes, its header 8 bytes before a sector's end.
            std::vector<uint8_t> r(i == 0 ? 480 : 512 - H, 'r');
            isam::putLe32(r.data(), i);
            ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), at[i]));
            if (i) {
                ASSERT_EQ(512u - 8, at[i] % 512);
            }
        }
        ASSERT_EQ(0, f.close());
    }
    const std::string closed = idxtest::readFile(path);
    const auto session = releasingEvery(path, at, 1, 2);
    const long calls = callsOf(path, closed, session);
    ASSERT_GT(calls, long(kRecords / 2));
    // The bound's sync comes before the last 4 releases: the cut at that sync, and after all.
    for (long cutAt : {calls - 4, calls + 1}) {
        for (uint64_t seed = 0; seed < 3; ++seed) {
            SCOPED_TRACE("cut at call " + std::to_string(cutAt) + ", seed " + std::to_string(seed));
            const std::multiset<uint32_t> seen = tagsAfterCut(path, closed, session, cutAt, seed);
            for (uint32_t i = 0; i < kRecords; ++i)
                ASSERT_EQ(i % 2 ? seen.count(i) <= 1 : seen.count(i) == 1, true) << "record " << i;
        }
    }
}

// A release that joins free neighbours zeroes the headers it absorbs, writes the joined block's
// header, and names that block in the header after it. A power cut may keep the zeroing and lose
// the rest, or tear the joined header: nothing on the disk then named the damage, and a repair that
// went on at the first sound header past it, one in the released record's bytes spanning the record
// after, lost that record, on the disk since the last close. So may an absorbed block released since
// the last sync, its header torn beside the joined one's.
TEST_F(IsamDataFile, AJoinedFreeBlocksDamageIsStillNamedAfterACut) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize, kAddedTag = 100;
    struct Case {
        const char* name;
        std::vector<uint32_t> lengths;
        std::vector<uint32_t> freed;    // released before the close
        std::vector<uint32_t> released; // by the session, in turn; the last joins the others
        uint32_t staleEnd; // the last released record's bytes hold a stale header that spans to this block
        uint32_t added = 0; // then a record of this length reuses the joined block, flushed
    };
    const Case cases[] = {
        // The joined header 8 bytes before a sector's end, torn.
        {"joined to the free block before it", {480, 104, 200, 104, 104, 40}, {1}, {2}, 4},
        {"joined to the free block after it", {472, 200, 104, 104, 104, 40}, {2}, {1}, 4},
        // No header across a sector: the two zeroed headers, and nothing else, on the disk.
        {"joined to free blocks on both sides", {200, 104, 200, 104, 104, 104, 40}, {1, 3}, {2}, 5},
        // Both headers across a sector, the absorbed one's free header written since the last sync.
        {"joined to a block released since the last sync", {472, 496, 104, 104, 40}, {}, {2, 1}, 4},
        // Its bytes over the header the join absorbed.
        {"joined, then reused by an add", {480, 104, 200, 104, 104, 40}, {1}, {2}, 4, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint64_t> at = blockStarts(c.lengths);
        const uint32_t stale = c.released.back();
        std::string path = dir.file("joined.dat");
        std::remove(path.c_str());
        std::vector<uint64_t> freed;
        for (uint32_t i : c.freed) freed.push_back(at[i]);
        ASSERT_NO_FATAL_FAILURE(writeTaggedRecords(path, c.lengths, freed, [&](uint32_t i, std::vector<uint8_t>& r) {
            if (i == stale) sealStaleFreeHeader(r.data() + 16, at[i] + H + 16, at[c.staleEnd]);
        }));
        const std::string closed = idxtest::readFile(path);
        auto session = [&] {
            isam::RecordFile f;
            if (f.open(path, true) == 0) {
                int rc = 0;
                for (uint32_t i : c.released)
                    if ((rc = f.release(at[i]))) break;
                std::vector<uint8_t> r(c.added, 'a');
                uint64_t offset = 0;
                if (rc == 0 && c.added) isam::putLe32(r.data(), kAddedTag);
                if (rc == 0 && c.added && f.add(r.data(), c.added, offset) == 0) f.flush();
            }
            f.abandon();
        };
        const long calls = callsOf(path, closed, session);
        ASSERT_GT(calls, 0);
        long wrong = 0, runs = 0;
        for (long cutAt = 1; cutAt <= calls + 1; ++cutAt) {
            for (uint64_t seed = 0; seed < 64; ++seed, ++runs) {
                const std::multiset<uint32_t> seen = tagsAfterCut(path, closed, session, cutAt, seed);
                // Flushed, the added record stays; cut before, it may be lost.
                const size_t added = seen.count(kAddedTag);
                if (c.added && cutAt > calls ? added != 1 : added > 1) {
                    if (!wrong) ADD_FAILURE() << "the added record seen " << added << " times, cut at " << cutAt;
                    ++wrong;
                    continue;
                }
                for (uint32_t i = 0; i < c.lengths.size(); ++i) {
                    const bool gone = std::count(c.freed.begin(), c.freed.end(), i) != 0;
                    const bool let = std::count(c.released.begin(), c.released.end(), i) != 0;
                    if (gone ? seen.count(i) != 0 : let ? seen.count(i) > 1 : seen.count(i) != 1) {
                        if (!wrong) ADD_FAILURE() << "record " << i << " seen " << seen.count(i) << " times, cut at " << cutAt << " seed " << seed;
                        ++wrong;
                        break;
                    }
                }
            }
        }
        EXPECT_EQ(0, wrong) << "of " << runs << " cuts lost or doubled a record";
    }
}

// Past the bound on the absorbed headers that wait for a sync before they are zeroed, a sync comes
// first: a session joining each released record to the free block before it, that block's header
// across a sector, past that bound, cut at each of its last calls, keeps every record it left once.
TEST_F(IsamDataFile, JoinsPastTheBoundOnWaitingHeadersLoseNoRecord) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize, kJoins = 4096 + 10;
    // After a first record, in threes of 512 bytes: one kept, one freed before the session (its
    // header 8 bytes before a sector's end), one released in the session, its bytes holding a
    // stale free header over the next kept one.
    constexpr uint32_t kLengths[3] = {40, 104, 296};
    const uint32_t records = 1 + 3 * kJoins;
    std::string path = dir.file("many-joins.dat");
    std::vector<uint64_t> at(records);
    auto role = [](uint32_t i) { return i == 0 ? 0u : (i - 1) % 3; };
    {
        isam::RecordFileSetup setup;
        setup.variableLength = true;
        isam::RecordFile f;
        ASSERT_EQ(0, f.create(path, setup));
        for (uint32_t i = 0; i < records; ++i) {
            std::vector<uint8_t> r(i == 0 ? 440 - H : kLengths[role(i)], 'r');
            isam::putLe32(r.data(), i);
            const uint64_t here = f.endOfData();
            if (role(i) == 2) sealStaleFreeHeader(r.data() + 16, here + H + 16, here + H + r.size() + H + kLengths[0]);
            ASSERT_EQ(0, f.add(r.data(), uint32_t(r.size()), at[i]));
            if (role(i) == 1 && i) {
                ASSERT_EQ(512u - 8, at[i] % 512);
            }
        }
        for (uint32_t i = 2; i < records; i += 3) ASSERT_EQ(0, f.release(at[i]));
        ASSERT_EQ(0, f.close());
    }
    const std::string closed = idxtest::readFile(path);
    const auto session = releasingEvery(path, at, 3, 3);
    const long calls = callsOf(path, closed, session);
    ASSERT_GT(calls, long(kJoins));
    long wrong = 0;
    for (long cutAt : {calls - 40, calls - 12, calls + 1}) {
        for (uint64_t seed = 0; seed < 3; ++seed) {
            const std::multiset<uint32_t> seen = tagsAfterCut(path, closed, session, cutAt, seed);
            for (uint32_t i = 0; i < records; ++i)
                wrong += role(i) == 0 ? seen.count(i) != 1 : role(i) == 1 ? seen.count(i) != 0 : seen.count(i) > 1;
        }
    }
    EXPECT_EQ(0, wrong) << "records lost or doubled over 9 cuts";
}

// An add into a free block that splits it writes the leftover's header, names the leftover in the
// header of the block after, and writes the record. A power cut may tear the record's header, lose
// the leftover's and keep the naming: nothing then names the damage.
TEST_F(IsamDataFile, ASplitsRecordsTornHeaderIsStillNamedAfterACut) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize, kAddedTag = 100, kAfter = 3;
    const std::vector<uint32_t> lengths = {480, 496, 600, 104, 104, 40};
    const std::vector<uint64_t> at = blockStarts(lengths);
    std::string path = dir.file("split.dat");
    ASSERT_NO_FATAL_FAILURE(writeTaggedRecords(path, lengths, {at[1], at[2]}));
    const std::string closed = idxtest::readFile(path);
    std::vector<uint8_t> added(496, 'a');
    isam::putLe32(added.data(), kAddedTag);
    sealStaleFreeHeader(added.data() + 152, at[1] + H + 152, at[kAfter + 1]);
    auto session = [&] {
        isam::RecordFile f;
        uint64_t offset = 0;
        if (f.open(path, true) == 0 && f.add(added.data(), uint32_t(added.size()), offset) == 0) {
            EXPECT_EQ(at[1], offset);
        }
        f.abandon();
    };
    const long calls = callsOf(path, closed, session);
    long wrong = 0, runs = 0;
    // The fates that lose the record after come only with a cut after the last write: one in about
    // a hundred there.
    for (long cutAt = 1; cutAt <= calls + 1; ++cutAt)
        for (uint64_t seed = 0; seed < (cutAt > calls ? 600u : 16u); ++seed, ++runs) {
            const std::multiset<uint32_t> seen = tagsAfterCut(path, closed, session, cutAt, seed);
            bool right = seen.count(kAddedTag) <= 1;
            for (uint32_t kept : {0u, 3u, 4u, 5u}) right = right && seen.count(kept) == 1;
            wrong += !right;
        }
    EXPECT_EQ(0, wrong) << "of " << runs << " cuts lost or doubled a record";
}

// A flush makes what was written durable: a record released before it, joined to the free block
// before it, never comes back after a power cut. An add that then fills the joined block writes
// its header across a sector and its bytes over the released record's old header; a cut that
// tears the first and loses the second must not find that header, inside the free block, still
// valid where the damage's successor is looked for.
TEST_F(IsamDataFile, ARecordReleasedBeforeAFlushStaysGoneAfterACut) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize, kFreed = 1, kReleased = 2, kAddedTag = 100;
    // The free block's header 8 bytes before a sector's end; the released record in the next sector.
    const std::vector<uint32_t> lengths = {480, 104, 104, 104, 40};
    const std::vector<uint64_t> at = blockStarts(lengths);
    ASSERT_EQ(512u - 8, at[kFreed] % 512);
    std::string path = dir.file("flushed-release.dat");
    ASSERT_NO_FATAL_FAILURE(writeTaggedRecords(path, lengths, {at[kFreed]}));
    const std::string closed = idxtest::readFile(path);
    // Fills the joined block whole: no leftover.
    std::vector<uint8_t> added(at[kReleased + 1] - at[kFreed] - H, 'a');
    isam::putLe32(added.data(), kAddedTag);
    auto session = [&] {
        isam::RecordFile f;
        uint64_t offset = 0;
        if (f.open(path, true) == 0 && f.release(at[kReleased]) == 0 && f.flush() == 0 &&
            f.add(added.data(), uint32_t(added.size()), offset) == 0) {
            EXPECT_EQ(at[kFreed], offset);
        }
        f.abandon();
    };
    const long calls = callsOf(path, closed, session);
    long wrong = 0, runs = 0, flushed = 0;
    for (long cutAt = 1; cutAt <= calls + 1; ++cutAt)
        for (uint64_t seed = 0; seed < 64; ++seed, ++runs) {
            const std::multiset<uint32_t> seen = tagsAfterCut(path, closed, session, cutAt, seed);
            bool right = seen.count(kAddedTag) <= 1 && seen.count(kFreed) == 0;
            for (uint32_t kept : {0u, 3u, 4u}) right = right && seen.count(kept) == 1;
            wrong += !right;
            // Cut after the flush's sync: the release is on the disk.
            const bool afterFlush = cutAt >= calls - 1;
            if (afterFlush) flushed += seen.count(kReleased) != 0;
            else wrong += seen.count(kReleased) > 1;
        }
    EXPECT_EQ(0, wrong) << "of " << runs << " cuts lost or doubled a record";
    EXPECT_EQ(0, flushed) << "cuts after the flush brought the released record back (" << calls << " calls)";
}

// So for a clean close: a cut at its last sync that keeps the clean mark keeps the zeroing of what
// the session's joins absorbed. A record released and joined in a closed session stays gone after
// a later session's add fills the joined block and a second cut tears that add.
TEST_F(IsamDataFile, ARecordReleasedBeforeACleanCloseStaysGoneAfterTwoCuts) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize, kFreed = 1, kReleased = 2, kAddedTag = 100;
    const std::vector<uint32_t> lengths = {480, 104, 104, 104, 40};
    const std::vector<uint64_t> at = blockStarts(lengths);
    std::string path = dir.file("closed-release.dat");
    ASSERT_NO_FATAL_FAILURE(writeTaggedRecords(path, lengths, {at[kFreed]}));
    const std::string closed = idxtest::readFile(path);
    auto release = [&] {
        isam::RecordFile f;
        if (f.open(path, true) == 0 && f.release(at[kReleased]) == 0) f.close();
        f.abandon();
    };
    std::vector<uint8_t> added(at[kReleased + 1] - at[kFreed] - H, 'a');
    isam::putLe32(added.data(), kAddedTag);
    auto add = [&] {
        isam::RecordFile f;
        isam::ScanResult ignored;
        uint64_t offset = 0;
        if (f.open(path, true) == 0 && (!f.wasDirty() || f.scan(true, nullptr, ignored) == 0))
            f.add(added.data(), uint32_t(added.size()), offset);
        f.abandon();
    };
    // The cut at the close's last call, its sync.
    const long calls = callsOf(path, closed, release);
    long wrong = 0, back = 0, runs = 0;
    for (uint64_t first = 0; first < 16; ++first) {
        idxtest::writeFile(path, closed);
        storagefaults::startPowerLoss(first, calls);
        release();
        storagefaults::applyPowerCut();
        const std::string cut = idxtest::readFile(path);
        // The clean mark kept: the release is on the disk.
        bool clean = false;
        {
            isam::RecordFile f;
            ASSERT_EQ(0, f.open(path, false));
            clean = !f.wasDirty();
            f.abandon();
        }
        for (uint64_t seed = 0; seed < 64; ++seed, ++runs) {
            const std::multiset<uint32_t> seen = tagsAfterCut(path, cut, add, callsOf(path, cut, add) + 1, seed);
            bool right = seen.count(kAddedTag) <= 1 && seen.count(kFreed) == 0 && seen.count(kReleased) <= 1;
            for (uint32_t kept : {0u, 3u, 4u}) right = right && seen.count(kept) == 1;
            wrong += !right;
            back += clean && seen.count(kReleased) != 0;
        }
    }
    EXPECT_EQ(0, wrong) << "of " << runs << " cuts lost or doubled a record";
    EXPECT_EQ(0, back) << "of " << runs << " second cuts brought back a record released before a clean close";
}

// A write, sync or zeroing that fails anywhere in a session of joins, adds into a joined block or
// over it where the end of data drew back, a flush and a close, or a power cut there: the next open
// repairs the file with every record the session left once, a record it released at most once.
TEST_F(IsamDataFile, AFailedCallOrCutAmongJoinsLosesNoRecord) {
    constexpr uint32_t kAddedTag = 100;
    // Headers across sectors (at 504 in theirs) where the blocks join.
    const std::vector<uint32_t> lengths = {480, 104, 104, 104, 360, 104, 104, 104, 40};
    const std::set<uint32_t> freed = {1, 5};
    const std::vector<uint64_t> at = blockStarts(lengths);
    struct Case {
        const char* name;
        std::vector<uint32_t> released; // in turn
        std::vector<uint32_t> added;    // their lengths, after a flush
    };
    const Case cases[] = {
        {"an add into a joined block", {2, 4, 6}, {200}},
        // The last two released: the end of data draws back over the joined blocks before them.
        {"appends where the end drew back", {2, 4, 6, 8, 7}, {104, 496, 40}},
    };
    const std::string path = dir.file("failed-joins.dat");
    ASSERT_NO_FATAL_FAILURE(writeTaggedRecords(path, lengths, {at[1], at[5]}));
    const std::string closed = idxtest::readFile(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = [&] {
            isam::RecordFile f;
            int rc = f.open(path, true);
            for (size_t i = 0; i < c.released.size() && rc == 0; ++i) rc = f.release(at[c.released[i]]);
            if (rc == 0) rc = f.flush();
            for (size_t i = 0; i < c.added.size() && rc == 0; ++i) {
                std::vector<uint8_t> r(c.added[i], 'a');
                isam::putLe32(r.data(), kAddedTag + uint32_t(i));
                uint64_t offset = 0;
                rc = f.add(r.data(), uint32_t(r.size()), offset);
            }
            if (rc == 0) f.close();
            f.abandon();
        };
        const long calls = callsOf(path, closed, session);
        ASSERT_EQ(1u, tagsScanned(path, true).count(kAddedTag + uint32_t(c.added.size()) - 1))
            << "the session runs whole without a failure";
        auto expectKept = [&](const std::multiset<uint32_t>& seen) {
            for (uint32_t i = 0; i < c.added.size(); ++i) ASSERT_GE(1u, seen.count(kAddedTag + i));
            for (uint32_t i = 0; i < lengths.size(); ++i) {
                const bool let = std::count(c.released.begin(), c.released.end(), i) != 0;
                ASSERT_EQ(true, freed.count(i) ? seen.count(i) == 0 : let ? seen.count(i) <= 1 : seen.count(i) == 1)
                    << "record " << i << " seen " << seen.count(i) << " times";
            }
        };
        for (long n = 1; n <= calls + 1; ++n) {
            SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(calls));
            idxtest::writeFile(path, closed);
            storagefaults::failCall(n, EIO);
            session();
            storagefaults::off();
            ASSERT_NO_FATAL_FAILURE(expectKept(tagsScanned(path, true)));
            for (uint64_t seed = 0; seed < 16; ++seed)
                ASSERT_NO_FATAL_FAILURE(expectKept(tagsAfterCut(path, closed, session, n, seed))) << "cut, seed " << seed;
        }
    }
}

// Appends to `bytes` a sound redo copy of a write of `write` at `target`; `prevSpan` names the block before.
static void appendRedoCopy(std::string& bytes, uint64_t target, const std::string& write, uint32_t prevSpan) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    const uint64_t at = bytes.size();
    std::string payload(8, '\0');
    isam::putLe64(reinterpret_cast<uint8_t*>(&payload[0]), target);
    payload += write;
    std::string block(H + ((payload.size() + 7) & ~size_t(7)), '\0');
    uint8_t* h = reinterpret_cast<uint8_t*>(&block[0]);
    h[4] = uint8_t(isam::BlockKind::Redo);
    h[7] = 0xD5;
    isam::putLe32(h + 8, uint32_t(payload.size()));
    isam::putLe32(h + 12, uint32_t(block.size() - H));
    isam::putLe32(h + 16, isam::crc32c(payload.data(), payload.size()));
    isam::putLe32(h + 20, prevSpan);
    sealHeader(h, at);
    std::copy(payload.begin(), payload.end(), block.begin() + H);
    bytes += block;
}

// A variable-length file at `path` of records of `lengths`, `record(i, length)` each, flushed and
// left without a close: `at` gets their offsets, `bytes` the file up to the end of data.
static void flushedRecords(const std::string& path, const std::vector<uint32_t>& lengths,
                           const std::function<std::vector<uint8_t>(uint32_t, uint32_t)>& record,
                           std::vector<uint64_t>& at, std::string& bytes) {
    isam::RecordFileSetup setup;
    setup.variableLength = true;
    isam::RecordFile f;
    ASSERT_EQ(0, f.create(path, setup));
    at.assign(lengths.size(), 0);
    for (uint32_t i = 0; i < lengths.size(); ++i) {
        const std::vector<uint8_t> r = record(i, lengths[i]);
        ASSERT_EQ(0, f.add(r.data(), lengths[i], at[i]));
    }
    ASSERT_EQ(0, f.flush());
    const uint64_t end = f.endOfData();
    f.abandon();
    bytes = idxtest::readFile(path).substr(0, end);
}

// Two redo copies over one record whose header crosses a sector, both left by a power cut: the
// older rewrote its header as it is, the newer rewrites header and bytes. The repair finishes
// both writes, then lets both copies go; a cut that keeps the newer copy's release and loses the
// older one's must not leave the next repair finishing the older write alone, its header over the
// newer bytes. Before: 3 of the 240 fates (15 calls, 16 fates each) lost the record, all cut at
// the sync after the releases.
TEST_F(IsamDataFile, ARepairLetsTheOlderOfTwoRedoCopiesOverOneRecordGoFirst) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    constexpr uint32_t kRewritten = 1;
    std::string path = dir.file("two-copies.dat");
    std::vector<uint64_t> at;
    std::string bytes;
    auto record = [](uint32_t i, uint32_t length) {
        std::vector<uint8_t> r(length, 'r');
        isam::putLe32(r.data(), i);
        return r;
    };
    ASSERT_NO_FATAL_FAILURE(flushedRecords(path, {472, 200, 104, 40}, record, at, bytes));
    const uint64_t end = bytes.size();
    ASSERT_EQ(512u - 16, at[kRewritten] % 512);
    // The newer write: the record 150 bytes long, in the same block.
    std::string newer(H + 150, 'n');
    uint8_t* nh = reinterpret_cast<uint8_t*>(&newer[0]);
    std::copy(bytes.begin() + long(at[kRewritten]), bytes.begin() + long(at[kRewritten] + H), newer.begin());
    isam::putLe32(nh + H, kRewritten);
    isam::putLe32(nh + 8, 150);
    isam::putLe32(nh + 16, isam::crc32c(nh + H, 150));
    sealHeader(nh, at[kRewritten]);
    // The older copy rewrote the header alone; a free block puts the newer one in the next sector.
    const uint64_t olderAt = bytes.size();
    appendRedoCopy(bytes, at[kRewritten], bytes.substr(at[kRewritten], H), uint32_t(end - at.back()));
    const uint64_t freeAt = bytes.size();
    std::string gap(H + 512, '\0');
    sealStaleFreeHeader(reinterpret_cast<uint8_t*>(&gap[0]), freeAt, freeAt + gap.size(), uint32_t(freeAt - olderAt));
    bytes += gap;
    appendRedoCopy(bytes, at[kRewritten], newer, uint32_t(gap.size()));
    idxtest::writeFile(path, bytes);

    const std::multiset<uint32_t> expected{0, kRewritten, 2, 3};
    EXPECT_EQ(expected, tagsScanned(path, true));
    ASSERT_NO_FATAL_FAILURE(cutRepairAtEachCall(path, bytes, expected, 16));
}

// A data block's bytes at `at` (header and payload), as a write in place would put them.
static std::string dataBlockBytes(uint64_t at, uint32_t prevSpan, const std::vector<uint8_t>& record) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    std::string block(H, '\0');
    uint8_t* h = reinterpret_cast<uint8_t*>(&block[0]);
    h[4] = uint8_t(isam::BlockKind::Data);
    h[7] = 0xD5;
    isam::putLe32(h + 8, uint32_t(record.size()));
    isam::putLe32(h + 12, uint32_t((record.size() + 7) & ~size_t(7)));
    isam::putLe32(h + 16, isam::crc32c(record.data(), record.size()));
    isam::putLe32(h + 20, prevSpan);
    sealHeader(h, at);
    return block + std::string(record.begin(), record.end());
}

// Three redo copies a power cut left, each inside the target of the next: a record's rewrite
// (its copy let go, the release lost), a record added over that copy and rewritten (the second
// copy), one added over that and rewritten (the third). Only the third is finished; the second,
// under it, is gone with it, and the first, whose header no finished write covers, is a copy
// older than the data over it. A writer cut after those steps left this in 7 of 40,000 fates. It
// stayed in the data as a redo block: after the record was rewritten again and the file closed
// cleanly, the next repair put the first copy's bytes back, the record's old version over the
// new (or over the record that took its freed block, the released record back in its place).
TEST_F(IsamDataFile, ARepairLetsGoACopyOlderThanTheDataOverItAndNeverReplaysItLater) {
    constexpr uint32_t H = isam::RecordFile::kHeaderSize;
    const std::vector<uint32_t> lengths{472, 936, 104, 472};
    constexpr uint32_t kRecord = 1, kSecond = 100, kThird = 101, kLater = 200, kNewVersion = 7;
    auto tagged = [](uint32_t tag, uint32_t version, uint32_t length) {
        std::vector<uint8_t> r(length, uint8_t('a' + version));
        isam::putLe32(r.data(), tag);
        isam::putLe32(r.data() + 4, version);
        return r;
    };
    std::string path = dir.file("older-copy.dat");
    std::vector<uint64_t> at;
    std::string bytes;
    ASSERT_NO_FATAL_FAILURE(
        flushedRecords(path, lengths, [&](uint32_t i, uint32_t length) { return tagged(i, 0, length); }, at, bytes));
    const uint64_t end = bytes.size();
    // Each block after the data starts a sector, so that a cut may keep it and lose all after it.
    const uint32_t lastSpan = uint32_t(end - at.back());
    appendRedoCopy(bytes, at[kRecord], bytes.substr(at[kRecord], H + lengths[kRecord]), lastSpan);
    const uint64_t second = bytes.size(), firstSpan = second - end;
    appendRedoCopy(bytes, end, dataBlockBytes(end, lastSpan, tagged(kSecond, 1, uint32_t(firstSpan - H))),
                   uint32_t(firstSpan));
    const uint64_t third = bytes.size(), secondSpan = third - second;
    appendRedoCopy(bytes, second,
                   dataBlockBytes(second, uint32_t(firstSpan), tagged(kThird, 1, uint32_t(secondSpan - H))),
                   uint32_t(secondSpan));
    ASSERT_EQ(0u, second % 512);
    ASSERT_EQ(0u, third % 512);
    idxtest::writeFile(path, bytes);

    const std::multiset<uint32_t> repaired{0, kRecord, 2, 3, kThird};
    EXPECT_EQ(repaired, tagsScanned(path, true));
    // Then the record is rewritten or released (its block reused), the file closed cleanly, and
    // the next session dies: its repair keeps what the clean close held.
    struct Later {
        const char* name;
        bool released;
    };
    for (const Later& later : {Later{"rewritten", false}, Later{"released, its block reused", true}}) {
        auto goOn = [&] {
            {
                isam::RecordFile f;
                ASSERT_EQ(0, f.open(path, true));
                const std::vector<uint8_t> r = tagged(later.released ? kLater : kRecord, kNewVersion, lengths[kRecord]);
                if (later.released) {
                    uint64_t reused = 0;
                    ASSERT_EQ(0, f.release(at[kRecord]));
                    ASSERT_EQ(0, f.add(r.data(), lengths[kRecord], reused));
                    ASSERT_EQ(at[kRecord], reused);
                } else {
                    bool fitted = false;
                    ASSERT_EQ(0, f.rewrite(at[kRecord], r.data(), lengths[kRecord], fitted));
                    ASSERT_TRUE(fitted);
                }
                ASSERT_EQ(0, f.close());
            }
            {
                isam::RecordFile f;
                ASSERT_EQ(0, f.open(path, true));
                ASSERT_EQ(0, f.flush());
                f.abandon();
            }
            std::multiset<uint32_t> expected = repaired;
            if (later.released) {
                expected.erase(kRecord);
                expected.insert(kLater);
            }
            ASSERT_EQ(expected, tagsScanned(path, true));
            isam::RecordFile f;
            std::vector<uint8_t> read;
            ASSERT_EQ(0, f.open(path, false));
            ASSERT_EQ(0, f.read(at[kRecord], read));
            EXPECT_EQ(kNewVersion, isam::getLe32(read.data() + 4));
            f.abandon();
        };
        SCOPED_TRACE(later.name);
        idxtest::writeFile(path, bytes);
        tagsScanned(path, true);
        ASSERT_NO_FATAL_FAILURE(goOn());
        // The repair cut at each of its calls, then repaired again, before the user goes on.
        ASSERT_NO_FATAL_FAILURE(cutRepairAtEachCall(path, bytes, repaired, 4, goOn));
    }
}
