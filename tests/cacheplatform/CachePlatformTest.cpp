// The platform pieces under the index-cache maintenance: CRC-64, volume space, events and
// alerts, index-cache properties, the cache label, disk usage and the logs cache.
#include "base/COzCRC64.h"
#include "base/COzDirectory.h"
#include "config/ConfigStore.h"
#include "log/EvAlertEx.h"
#include "log/EvEvent.h"
#include "site/ClientProperties.h"
#include "site/IndexCacheGuid.h"
#include "site/LogsCacheHandler.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Helper = I2::Utils::TCacheGuidHelper;
using Stats = I2::Utils::TIndexCacheStats;

namespace {

// Hashes the whole text in one update on a fresh object, which gives the one-shot value that the
// piecewise result below is measured against.
uint64_t crcOf(const std::string& text) {
    COzCRC64 crc;
    crc.UpdateCRC64(text.data(), text.size());
    return crc.GetCRC64();
}

TEST(Crc64, KnownValuesAndPiecewiseUpdate) {
    // A zero-length update leaves the checksum at 0, the same value that Reset brings back further
    // down.
    EXPECT_EQ(crcOf(""), 0u);
    // Pins the exact CRC-64 variant: another polynomial, starting value or bit order would give a
    // different number for the same nine digits.
    EXPECT_EQ(crcOf("123456789"), 0x995DC9BBDF1939FAull);
    // Four bytes and then five must give the same result as nine at once, so the object has to
    // carry its state from one update to the next.
    COzCRC64 crc;
    crc.UpdateCRC64("1234", 4);
    crc.UpdateCRC64("56789", 5);
    EXPECT_EQ(crc.GetCRC64(), crcOf("123456789"));
    crc.Reset();
    EXPECT_EQ(crc.GetCRC64(), 0u);
    EXPECT_NE(crcOf("client1"), crcOf("client2"));
}

TEST(SpaceUsage, RealVolumeThenReplacedSource) {
    idxtest::TempDir dir;
    uint64_t total = 0, free = 0;
    ASSERT_FALSE(COzDirectory::GetSpaceUsage(dir.path(), &total, &free).IsError());
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    // With the real source, a path that does not exist and an empty path are both errors, not a
    // volume with zero space.
    EXPECT_TRUE(COzDirectory::GetSpaceUsage(dir.file("missing"), &total, &free).IsError());
    EXPECT_TRUE(COzDirectory::GetSpaceUsage("", &total, &free).IsError());

    // The replacement answers for every path except "/bad" without looking at the disk. It is set
    // through a static call and so outlives this block; it has to be taken out again before the
    // real volume can be measured.
    COzDirectory::setSpaceSource([](const std::string& path, uint64_t& t, uint64_t& f) {
        if (path == "/bad") return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "bad volume");
        t = 100;
        f = 7;
        return COzError::Success();
    });
    // 1 is neither zero nor the 100 and 7 the source hands out, so a total still at 1 after the
    // error shows that nothing was written to it.
    total = free = 1;
    EXPECT_TRUE(COzDirectory::GetSpaceUsage("/bad", &total, &free).IsError());
    EXPECT_EQ(total, 1u);   // untouched on an error
    ASSERT_FALSE(COzDirectory::GetSpaceUsage("/any", &total, &free).IsError());
    EXPECT_EQ(total, 100u);
    EXPECT_EQ(free, 7u);
    // A null source brings back the real volume look-up; the total then differs from the
    // replacement's 100.
    COzDirectory::setSpaceSource(nullptr);
    ASSERT_FALSE(COzDirectory::GetSpaceUsage(dir.path(), &total, &free).IsError());
    EXPECT_NE(total, 100u);
}

TEST(EventsAndAlerts, TypedArgumentsAreUsedUpAndAlertsRecorded) {
    auto& recorder = evrec::Recorder::instance();
    // The recorder is shared by the whole process, so it is emptied first; the exact counts of
    // events and alerts below depend on that.
    recorder.clear();
    EvEvent channel;
    // Arguments gather on the channel until an event is raised, which takes them all. The first
    // event therefore has two, the second only "/other", and the channel ends up empty.
    channel << "/cache" << 0x0102030405060708ull;
    channel.CriticalEvent(0x0E0000C4, 0, 0);
    channel << "/other";
    channel.MinorEvent(0x0E0000F8, 0, 0);
    auto events = recorder.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].severity, evrec::Severity::Critical);
    ASSERT_EQ(events[0].arguments.size(), 2u);
    EXPECT_EQ(events[0].arguments[0], std::make_pair(11, std::string("/cache")));
    EXPECT_EQ(events[0].arguments[1].first, 10);
    // The number is kept as eight raw bytes, lowest first: 0x0102030405060708 becomes 08 07 06 05
    // 04 03 02 01, and numberOf puts it together again.
    EXPECT_EQ(events[0].arguments[1].second, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(evrec::numberOf(events[0].arguments[1]), 0x0102030405060708ull);
    EXPECT_EQ(events[1].arguments.size(), 1u);   // the first event took its own
    EXPECT_TRUE(channel.arguments().empty());

    EvAlertEx alert;
    alert.setClientId(7, nullptr);
    alert.SetSpoolNodeClientId(7);
    alert.setFoldersList({"/cache"});
    alert.setFreeSpaceList({12});
    alert.setThresholdsList({50});
    alert.SetConditionCleared(true);
    // sendAlert reports success with a non-zero value and refusal with 0, the reverse of the
    // property setters tested below. The refused second alert is not recorded, so the list holds
    // one entry.
    EXPECT_NE(alert.sendAlert(13, 78, 3032), 0);
    recorder.acceptAlerts(false);
    EXPECT_EQ(alert.sendAlert(13, 78, 3032), 0);
    auto alerts = recorder.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].clientId, 7u);
    EXPECT_EQ(alerts[0].clientName, "");
    EXPECT_EQ(alerts[0].folders, std::vector<std::string>{"/cache"});
    EXPECT_EQ(alerts[0].thresholds, std::vector<unsigned long long>{50});
    EXPECT_TRUE(alerts[0].conditionCleared);
    EXPECT_EQ(alerts[0].alertId, 3032);
    recorder.clear();
}

TEST(IdxCacheProperties, UnknownClientFailsAndClientsAreKeptApart) {
    rysite::IdxCacheTable::instance().clear();
    ClientProperties a(11), b(12);
    // 5 and 9 are marker values: a look-up that fails with 2 must leave the caller's variable as
    // it was.
    int enabled = 5;
    uint64_t mb = 9;
    EXPECT_EQ(a.getIdxCacheEnabled(enabled, nullptr), 2);
    EXPECT_EQ(a.getIdxMinFreeSpaceMB(mb, nullptr), 2);
    EXPECT_EQ(enabled, 5);
    EXPECT_EQ(mb, 9u);
    // The first set on an unknown client succeeds and makes its record, so the same getter that
    // returned 2 above returns 0 afterwards.
    EXPECT_EQ(a.setIdxCacheEnabled(0, nullptr), 0);
    EXPECT_EQ(a.setIdxDisabledReason(3, nullptr), 0);
    EXPECT_EQ(a.setIdxUsedMB(42, nullptr), 0);
    EXPECT_EQ(a.getIdxCacheEnabled(enabled, nullptr), 0);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(a.getIdxDisabledReason(mb, nullptr), 0);
    EXPECT_EQ(mb, 3u);
    // Client 12 is still unknown, since the writes for client 11 made a record for that id alone.
    EXPECT_EQ(b.getIdxCacheEnabled(enabled, nullptr), 2);
    rysite::IdxCacheRecord record;
    ASSERT_TRUE(rysite::IdxCacheTable::instance().find(11, record));
    EXPECT_EQ(record.usedMB, 42u);
    rysite::IdxCacheTable::instance().clear();
}

TEST(CacheLabel, ParsesOnlyTheServersLine) {
    // Each row is a file text, the server name looked for and the expected outcome. Spaces around
    // the name and the value, and a carriage return at the line end, are dropped. The value starts
    // after the first equals sign, so "SN1=C1=x" gives "C1=x". An empty value, a missing equals
    // sign, an empty server name or a control character in the value all count as not found.
    struct Case {
        const char* text;
        const char* sn;
        bool found;
        const char* label;
    } cases[] = {
        {"SN1=C1\n", "SN1", true, "C1"},
        {"SN0=C0\r\nSN1 = C1 \r\n", "SN1", true, "C1"},
        {"SN1=C1", "SN2", false, ""},
        {"SN1=\n", "SN1", false, ""},
        {"SN1C1\n", "SN1", false, ""},
        {"", "SN1", false, ""},
        {"SN1=C1\n", "", false, ""},
        {"SN1=C\x01\n", "SN1", false, ""},
        {"SN1=C1=x\n", "SN1", true, "C1=x"},
    };
    for (const auto& c : cases) {
        std::string label;
        EXPECT_EQ(Helper::parseLabel(c.text, c.sn, label), c.found) << c.text;
        // The label is compared only for rows that are found; what a failed parse leaves in it is
        // not part of this check.
        if (c.found) {
            EXPECT_EQ(label, c.label) << c.text;
        }
    }
    // A line of 404 characters is refused outright instead of being cut to a shorter label, which
    // could match the wrong cache.
    std::string longLine = "SN1=" + std::string(400, 'x');
    std::string label;
    EXPECT_FALSE(Helper::parseLabel(longLine, "SN1", label));
}

TEST(CacheLabel, WriteReadAndCompare) {
    idxtest::TempDir dir;
    Helper helper;
    // Starts with old text to show that a failed read empties the label, so a caller that misses
    // the error cannot go on with an earlier value.
    std::string label = "stale";
    EXPECT_TRUE(helper.readLabel(dir.path(), "SN1", label).IsError());
    EXPECT_EQ(label, "");
    ASSERT_FALSE(helper.writeLabel(dir.path(), "SN1", "C1").IsError());
    ASSERT_FALSE(helper.readLabel(dir.path(), "SN1", label).IsError());
    EXPECT_TRUE(Helper::isLabelEqual(label, "C1"));
    EXPECT_FALSE(Helper::isLabelEqual(label, "C2"));
    // Two empty labels do not count as equal; otherwise a cache without a label would match a
    // client without a cache GUID.
    EXPECT_FALSE(Helper::isLabelEqual("", ""));
    EXPECT_TRUE(helper.readLabel(dir.path(), "SN2", label).IsError());
    ASSERT_FALSE(helper.writeLabel(dir.path(), "SN1", "C2").IsError());   // replaced whole
    ASSERT_FALSE(helper.readLabel(dir.path(), "SN1", label).IsError());
    EXPECT_EQ(label, "C2");
    // A line break inside the label would split its line in the file, so the write is refused. The
    // next check shows that writeLabel does not create a missing folder either.
    EXPECT_TRUE(helper.writeLabel(dir.path(), "SN1", "C\n3").IsError());
    EXPECT_TRUE(helper.writeLabel(dir.file("missing"), "SN1", "C1").IsError());
    EXPECT_FALSE(fs::exists(dir.file(std::string(Helper::kLabelFile) + ".tmp")));
}

// What stands in the cache folder is never followed out of it or waited on: a link planted at
// the old temporary name is left alone (the rewrite makes a private file of its own), and a
// label that is a link or a named pipe is an unreadable label that no rewrite replaces.
TEST(CacheLabel, NoLinkOrPipeInTheFolderRedirectsOrBlocksTheLabel) {
    idxtest::TempDir dir;
    // The outside file lies next to the cache folder, not in it, so any change to it means a link
    // was followed.
    const std::string cache = dir.file("cache"), outside = dir.file("outside");
    const std::string label = cache + "/" + Helper::kLabelFile;
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool readable;  // the label reads as the "C1" written before the plant
        bool rewritten; // writeLabel replaces it with "C2"
    } cases[] = {
        {"a link at the temporary name", [&] { fs::create_symlink(outside, label + ".tmp"); }, true, true},
        {"a link as the label", [&] { fs::remove(label); fs::create_symlink(outside, label); }, false, false},
        {"a pipe as the label", [&] { fs::remove(label); ASSERT_EQ(mkfifo(label.c_str(), 0600), 0); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(cache);
        fs::create_directories(cache);
        // The outside file holds a well-formed line for the same server. Following the link would
        // thus read without an error, but give "OUTSIDE" where "C1" is expected.
        idxtest::writeFile(outside, "SN1=OUTSIDE\n");
        ASSERT_FALSE(Helper().writeLabel(cache, "SN1", "C1").IsError());
        c.plant();
        // The child keeps the alarm away from the test program: a call stuck on the pipe ends the
        // child and not the whole run. Exit code 10 means the read went wrong, 11 the write.
        int rc = idxtest::runInChild([&] {
            alarm(5); // a read or write that waits on the pipe ends here
            Helper helper;
            std::string got;
            bool read = !helper.readLabel(cache, "SN1", got).IsError();
            if (read != c.readable || (read && got != "C1")) return 10;
            bool written = !helper.writeLabel(cache, "SN1", "C2").IsError();
            return written == c.rewritten ? 0 : 11;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(idxtest::readFile(outside), "SN1=OUTSIDE\n");
        if (c.rewritten) {
            std::string got;
            EXPECT_FALSE(Helper().readLabel(cache, "SN1", got).IsError());
            EXPECT_EQ(got, "C2");
        }
    }
}

TEST(CacheRegistry, GuidsAndFolderPerClient) {
    Helper helper;
    std::string sn = "x", cache = "y", folder = "z";
    // Missing GUID settings are no error: the call succeeds and empties both strings. A missing
    // cache path, by contrast, is an error.
    ASSERT_FALSE(Helper::readSnAndCacheGuidFromRegistry("", "cl1", sn, cache).IsError());
    EXPECT_EQ(sn + cache, "");
    EXPECT_TRUE(helper.readIcdPathFromRegistry("me", "cl1", folder).IsError());
    // The settings live in a section named after the client, so "cl2" still has no folder at the
    // end, although "cl1" has one.
    ryconfig::ScopedValue s("IndexCache_cl1", "sSnGuid", "SN1"), c("IndexCache_cl1", "sCacheGuid", "C1"),
        f("IndexCache_cl1", "dIndexCachePath", "/icd");
    ASSERT_FALSE(Helper::readSnAndCacheGuidFromRegistry("", "cl1", sn, cache).IsError());
    EXPECT_EQ(sn, "SN1");
    EXPECT_EQ(cache, "C1");
    ASSERT_FALSE(helper.readIcdPathFromRegistry("me", "cl1", folder).IsError());
    EXPECT_EQ(folder, "/icd");
    EXPECT_TRUE(helper.readIcdPathFromRegistry("me", "cl2", folder).IsError());
}

TEST(DiskUsage, CountsFilesOnceWithoutFollowingLinks) {
    idxtest::TempDir dir;
    fs::create_directories(dir.file("a/b"));
    idxtest::writeFile(dir.file("one"), std::string(100, 'x'));
    idxtest::writeFile(dir.file("a/two"), std::string(1000, 'x'));
    idxtest::writeFile(dir.file("a/b/three"), std::string(10, 'x'));
    // A second name for the same 1000 bytes, which must be counted once: the total has 100 + 1000
    // + 10 = 1110 and not 2110.
    ASSERT_EQ(::link(dir.file("a/two").c_str(), dir.file("a/b/hard").c_str()), 0);
    idxtest::TempDir outside;
    idxtest::writeFile(outside.file("big"), std::string(5000, 'x'));
    fs::create_directory_symlink(outside.path(), dir.file("a/outside"));

    Stats stats;
    ASSERT_FALSE(Helper::getIndexCacheDiskUsage(dir.path(), stats).IsError());
    // A symbolic link takes up as many bytes as its target path is long. That length is added to
    // the total, while the 5000 bytes behind the link are not.
    uint64_t linkSize = fs::read_symlink(dir.file("a/outside")).string().size();
    EXPECT_EQ(stats.getTotalSize(), 1110u + linkSize);
    EXPECT_EQ(stats.getTotalPayloadSize(), 0u);
    EXPECT_EQ(stats.getFileCount(), 4u);   // three files and the link itself
    // The folders are a and a/b; the starting folder itself and the linked one are not counted.
    EXPECT_EQ(stats.getFolderCount(), 2u);

    Stats missing;
    EXPECT_TRUE(Helper::getIndexCacheDiskUsage(dir.file("none"), missing).IsError());
    EXPECT_EQ(missing.getTotalSize(), 0u);
}

TEST(DiskUsage, UnreadableFolderGivesAnErrorWithTheRest) {
    // Root ignores the permission bits, so the closed folder would be read and no error would
    // arise.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    idxtest::TempDir dir;
    fs::create_directories(dir.file("closed"));
    idxtest::writeFile(dir.file("open"), std::string(10, 'x'));
    idxtest::writeFile(dir.file("closed/hidden"), std::string(10, 'x'));
    ::chmod(dir.file("closed").c_str(), 0);
    Stats stats;
    EXPECT_TRUE(Helper::getIndexCacheDiskUsage(dir.path(), stats).IsError());
    ::chmod(dir.file("closed").c_str(), 0755);
    // The walk goes on past the closed folder: the 10 bytes of "open" are counted, the 10 hidden
    // ones are not, and the folder shows up in the unread count.
    EXPECT_EQ(stats.getTotalSize(), 10u);
    EXPECT_EQ(stats.getUnreadCount(), 1u);
}

TEST(LogsCache, ConfiguredFolderIsPayload) {
    idxtest::TempDir index, logs;
    idxtest::writeFile(index.file("db"), std::string(300, 'x'));
    idxtest::writeFile(logs.file("log"), std::string(70, 'x'));
    auto& handler = I2::LogsCacheHandler::Instance();
    bool on = true;
    // Without a setting, the question itself succeeds and answers off, while Initialize fails.
    ASSERT_FALSE(I2::LogsCacheHandler::IsEnabled("lc1", on).IsError());
    EXPECT_FALSE(on);
    EXPECT_TRUE(handler.Initialize("lc1").IsError());
    {
        // A configured folder that does not exist still counts as enabled. Only Initialize notices
        // it is missing, and it leaves the handler's path empty.
        ryconfig::ScopedValue gone("LogsCache", "lc1", logs.file("missing"));
        ASSERT_FALSE(I2::LogsCacheHandler::IsEnabled("lc1", on).IsError());
        EXPECT_TRUE(on);
        EXPECT_TRUE(handler.Initialize("lc1").IsError());
        EXPECT_EQ(handler.GetLogsCachePath(), "");
    }
    ryconfig::ScopedValue folder("LogsCache", "lc1", logs.path());
    ASSERT_FALSE(handler.Initialize("lc1").IsError());
    EXPECT_EQ(handler.GetLogsCachePath(), logs.path());
    // One record takes both walks, because the figures add up over calls. The second folder is the
    // one the handler was initialized with, so its 70 bytes go to the payload and the total stays
    // at 300.
    Stats stats;
    ASSERT_FALSE(Helper::getIndexCacheDiskUsage(index.path(), stats).IsError());
    ASSERT_FALSE(Helper::getIndexCacheDiskUsage(logs.path(), stats).IsError());
    EXPECT_EQ(stats.getTotalSize(), 300u);
    EXPECT_EQ(stats.getTotalPayloadSize(), 70u);
    handler.Initialize("none");
}

TEST(StatsRecord, CsvColumnsMatchAndStoreCanFail) {
    Stats stats;
    stats.setDiskStats(1000, 200, true, 0, 0);
    // Columns are counted as commas plus one, so a comma inside a value would shift the count.
    auto columns = [](const std::string& line) { return std::count(line.begin(), line.end(), ',') + 1; };
    EXPECT_EQ(columns(Stats::getCSVHeader()), 11);
    EXPECT_EQ(columns(stats.getCSVLine()), 11);
    // The commas on both sides make sure that whole columns are matched, with the true flag
    // written as 1.
    EXPECT_NE(stats.getCSVLine().find(",1000,200,1,"), std::string::npos);

    auto& store = rysite::IdxStatsStore::instance();
    store.clear();
    ASSERT_FALSE(Helper::storeStats(5, "/icd", stats).IsError());
    // From here the store refuses entries: storeStats for client 6 passes the error on and adds
    // nothing, so only client 5's entry remains.
    store.failWith("database down");
    COzError err = Helper::storeStats(6, "/icd", stats);
    ASSERT_TRUE(err.IsError());
    ASSERT_EQ(store.entries().size(), 1u);
    EXPECT_EQ(store.entries()[0].clientId, 5u);
    EXPECT_EQ(store.entries()[0].line, stats.getCSVLine());
    store.clear();
}

} // namespace
