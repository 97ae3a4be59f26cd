// The index-cache maintenance pass against a simulated media server: low-space episodes with
// their events, alerts and cleanups, the cache's enabled flag, the statistics file and store.
#include "periodicTask.h"

#include "base/COzCRC64.h"
#include "base/COzDirectory.h"
#include "base/RyClock.h"
#include "config/ConfigStore.h"
#include "log/EvRecorder.h"
#include "log/RyLogBackend.h"
#include "sim/IndexCacheServices.h"
#include "site/ClientProperties.h"
#include "site/IndexCacheGuid.h"
#include "site/RyPeriodicTaskStatus.h"
#include "support/TestSupport.h"
#include "xml/Indexing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

bool IndexCacheMaintenance();

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MB = 1ull << 20;
constexpr uint64_t kNone = ~uint64_t{0};

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::string text = idxtest::readFile(path), line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

// One media server with the clients a test adds; each client's cache is a folder of its own
// on a volume whose size the test sets.
class MaintenancePass : public ::testing::Test {
protected:
    MaintenancePass() : type("Identity", "nPlatformType", 1), me("Identity", "sPhysicalMachine", "me-sn"),
                        myId("Clients", "me-sn", 77), logDir("EventManager", "dEVLOGDIR", logs.path()) {
        indexCacheMaintenanceState = IndexCacheMaintenanceState{};
        evrec::Recorder::instance().clear();
        rysite::IdxCacheTable::instance().clear();
        rysite::IdxStatsStore::instance().clear();
        fs::create_directories(logs.file("ResourceMonitor"));
        COzDirectory::setSpaceSource([this](const std::string& path, uint64_t& total, uint64_t& free) {
            auto it = volumes.find(path);
            if (it == volumes.end()) return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "no volume");
            total = 1000 * MB;
            free = it->second;
            return COzError::Success();
        });
    }
    ~MaintenancePass() override {
        COzDirectory::setSpaceSource(nullptr);
        rysite::IdxCacheTable::instance().clear();
    }

    struct Client {
        std::unique_ptr<sim::PeerServer> peer;
        std::unique_ptr<sim::IndexCacheServices> services;
        std::vector<std::unique_ptr<ryconfig::ScopedValue>> values;
        std::string folder;
        unsigned long id;
    };

    // A client with a cache at `free` bytes free and thresholds in MB (min, alert).
    Client& addClient(const std::string& name, unsigned long id, uint64_t free, uint64_t minMB, uint64_t alertMB) {
        Client& c = clients[name];
        c.peer = std::make_unique<sim::PeerServer>(name);
        c.services = std::make_unique<sim::IndexCacheServices>(*c.peer);
        c.folder = caches.file(name);
        c.id = id;
        fs::create_directories(c.folder);
        auto set = [&](const char* section, const std::string& key, const std::string& value) {
            c.values.push_back(std::make_unique<ryconfig::ScopedValue>(section, key, value));
        };
        set("ClientHostNames", name, "127.0.0.1");
        set("ActiveClients", name, "1");
        set("Clients", name, std::to_string(id));
        set("InstalledPackages", name, "51");
        set(("IndexCache_" + name).c_str(), "sSnGuid", "SN-1");
        set(("IndexCache_" + name).c_str(), "sCacheGuid", "CACHE-" + name);
        set(("IndexCache_" + name).c_str(), "dIndexCachePath", c.folder);
        volumes[c.folder] = free;
        rysite::IdxCacheTable::instance().update(id, [&](rysite::IdxCacheRecord& r) {
            r.minFreeSpaceMB = minMB;
            r.alertFreeSpaceMB = alertMB;
        });
        return c;
    }
    rysite::IdxCacheRecord record(const Client& c) {
        rysite::IdxCacheRecord r;
        rysite::IdxCacheTable::instance().find(c.id, r);
        return r;
    }
    // Runs one pass and waits until each client's peer saw the sessions of its cleanup launches
    // (two each) end.
    void pass(const std::map<std::string, size_t>& launches) {
        std::map<std::string, size_t> before;
        for (auto& c : clients) before[c.first] = c.second.peer->sessionsEnded();
        {
            ryclock::ScopedClock fake(&clock);
            IndexCacheMaintenance();
        }
        for (auto& l : launches) EXPECT_TRUE(clients[l.first].peer->waitSessionsEnded(before[l.first] + 2 * l.second, 5));
    }
    // The same for a test's only client.
    void pass(size_t launches) { pass({{clients.begin()->first, launches}}); }
    std::vector<int64_t> cleanups(const Client& c) {
        std::vector<int64_t> flags;
        for (auto& m : c.services->requests(Indexing::Tag_CacheCleanUpReq)) flags.push_back(m.getint64(9));
        return flags;
    }
    std::vector<unsigned long> events(evrec::Severity severity) {
        std::vector<unsigned long> ids;
        for (auto& e : evrec::Recorder::instance().events())
            if (e.severity == severity) ids.push_back(e.id);
        return ids;
    }
    // A pass whose writes go no further into a file than `fileSize` bytes (a full disk).
    void passOnAFullDisk(size_t fileSize) {
        struct sigaction ignore = {}, old = {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
        struct rlimit limit, saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        limit = saved;
        limit.rlim_cur = fileSize;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        pass(0);
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &old, nullptr);
    }
    std::string statsFile(const std::string& client) {
        COzCRC64 crc;
        crc.UpdateCRC64(client.data(), client.size());
        return logs.file("ResourceMonitor/IndexCacheStats_" + std::to_string(crc.GetCRC64()) + ".csv");
    }

    idxtest::TempDir logs, caches;
    ryconfig::ScopedValue type, me, myId, logDir;
    ryclock::FakeClock clock;
    std::map<std::string, uint64_t> volumes;
    std::map<std::string, Client> clients;
};

TEST_F(MaintenancePass, LowSpaceEpisodeRaisesAlertsOnceAndCleansUp) {
    Client& c = addClient("mc1", 501, 100 * MB, 100, 200);
    RyPeriodicTaskStatus status("IndexCacheMaintenance");
    auto timer = [&](size_t launches) {
        size_t before = c.peer->sessionsEnded();
        {
            ryclock::ScopedClock fake(&clock);
            EXPECT_EQ(IndexCacheMaintenance_OnTimer(&status), 0);
        }
        EXPECT_TRUE(c.peer->waitSessionsEnded(before + 2 * launches, 5));
    };
    timer(1);
    EXPECT_EQ(record(c).enabled, 0);
    EXPECT_EQ(record(c).disabledReason, 3u);
    timer(1);
    EXPECT_EQ(events(evrec::Severity::Critical), (std::vector<unsigned long>{0x0E0000C4, 0x0E0000C4}));
    auto alerts = evrec::Recorder::instance().alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_FALSE(alerts[0].conditionCleared);
    EXPECT_EQ(alerts[0].folders, std::vector<std::string>{c.folder});
    EXPECT_EQ(alerts[0].freeSpace, std::vector<int>{100});
    EXPECT_EQ(alerts[0].thresholds, std::vector<unsigned long long>{200});
    EXPECT_EQ(cleanups(c), (std::vector<int64_t>{1, 1}));
    auto c4 = evrec::Recorder::instance().events()[0];
    ASSERT_EQ(c4.arguments.size(), 3u);
    EXPECT_EQ(c4.arguments[1].second, "mc1");
    EXPECT_EQ(evrec::numberOf(c4.arguments[2]), 100u);

    volumes[c.folder] = 500 * MB;
    timer(1);   // the regular cleanup, due since the process started
    EXPECT_EQ(events(evrec::Severity::Minor), std::vector<unsigned long>{0x0E0000F8});
    alerts = evrec::Recorder::instance().alerts();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_TRUE(alerts[1].conditionCleared);
    EXPECT_EQ(record(c).enabled, 1);
    EXPECT_EQ(record(c).disabledReason, 0u);
    EXPECT_EQ(cleanups(c), (std::vector<int64_t>{1, 1, 0}));

    timer(0);
    EXPECT_EQ(evrec::Recorder::instance().events().size(), 3u);
    EXPECT_EQ(evrec::Recorder::instance().alerts().size(), 2u);
    EXPECT_EQ(cleanups(c).size(), 3u);
    EXPECT_EQ(status.getFrequency(), 1200u);

    auto csv = lines(statsFile("mc1"));
    ASSERT_EQ(csv.size(), 5u);
    EXPECT_EQ(csv[0], I2::Utils::TIndexCacheStats::getCSVHeader());
}

TEST_F(MaintenancePass, HooksAndIntervals) {
    RyPeriodicTaskStatus status("t");
    ryclock::ScopedClock fake(&clock);
    {
        ryconfig::ScopedValue none("Identity", "nPlatformType", 4);
        EXPECT_EQ(IndexCacheMaintenance_OnStart(&status), -1);
    }
    EXPECT_EQ(IndexCacheMaintenance_OnStart(&status), 0);
    rylog::Capture capture;
    {
        ryconfig::ScopedValue zero("ZMachineMaint", "nTimer_DirSpaceCheck", 0);
        ryconfig::ScopedValue freq("Indexing", "IndexCacheCleanupFrequency", 0);
        IndexCacheMaintenance_OnTimer(&status);
        EXPECT_EQ(status.getFrequency(), 1200u);
    }
    EXPECT_EQ(indexCacheMaintenanceState.regularCleanupFrequency, 86400u);
    EXPECT_EQ(indexCacheMaintenanceState.regularStatsStoreFrequency, 21600u);
    EXPECT_FALSE(capture.contains("IndexCacheCleanupFrequency set to"));
    // No client: twelve retries of five seconds.
    EXPECT_TRUE(capture.contains("indicated zero active clients on this node even after 1 minute"));
    EXPECT_EQ(clock.sleeps(), std::vector<int64_t>(12, 5000));
    {
        // Minutes whose seconds pass 32 bits are no period: the default, never the low bits (44 s).
        ryconfig::ScopedValue wide("ZMachineMaint", "nTimer_DirSpaceCheck", 71582789);
        IndexCacheMaintenance_OnTimer(&status);
        EXPECT_EQ(status.getFrequency(), 1200u);
    }
    ryconfig::ScopedValue thirty("ZMachineMaint", "nTimer_DirSpaceCheck", 30);
    IndexCacheMaintenance_OnTimer(&status);
    EXPECT_EQ(status.getFrequency(), 1800u);
}

TEST_F(MaintenancePass, ThresholdsAndUsage) {
    struct Case {
        const char* label;
        uint64_t freeMB, minMB, alertMB;
        bool critical, warns;
    } cases[] = {
        {"free equals the minimum", 100, 100, 200, true, true},
        {"free equals the alert threshold", 200, 100, 200, false, true},
        {"above both", 201, 100, 200, false, false},
        {"no thresholds", 0, kNone, kNone, false, false},
        {"no minimum", 50, kNone, 60, false, true},
    };
    unsigned long id = 600;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        indexCacheMaintenanceState = IndexCacheMaintenanceState{};
        indexCacheMaintenanceState.lastCleanupTime = clock.wallSeconds();   // no regular cleanup
        evrec::Recorder::instance().clear();
        clients.clear();
        Client& c = addClient("th" + std::to_string(id), id, k.freeMB * MB, k.minMB, k.alertMB);
        ++id;
        pass(k.warns ? 1 : 0);
        EXPECT_EQ(record(c).enabled, k.critical ? 0 : 1);
        EXPECT_EQ(events(evrec::Severity::Critical).size(), k.warns ? 1u : 0u);
        EXPECT_EQ(cleanups(c), k.warns ? std::vector<int64_t>{1} : std::vector<int64_t>{});
        EXPECT_EQ(record(c).usedMB, 1u);   // an empty cache
        EXPECT_EQ(record(c).freeDiskMB, k.freeMB);
        EXPECT_EQ(record(c).totalDiskMB, 1000u);
    }
}

TEST_F(MaintenancePass, LogsCacheThresholds) {
    idxtest::TempDir logsCache;
    idxtest::writeFile(logsCache.file("log"), std::string(3 * MB, 'x'));
    ryconfig::ScopedValue lc("LogsCache", "lg1", logsCache.path());
    indexCacheMaintenanceState.lastCleanupTime = clock.wallSeconds();
    Client& c = addClient("lg1", 701, 900 * MB, 100, 200);
    struct Case {
        const char* label;
        uint64_t logsFreeMB, logsMin, logsAlert;
        bool critical, warns;
    } cases[] = {
        {"zero takes the index cache's", 150, 0, 0, false, true},
        {"own thresholds", 40, 50, 60, true, true},
        {"minus one is none", 0, kNone, kNone, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        rysite::IdxCacheTable::instance().update(c.id, [&](rysite::IdxCacheRecord& r) {
            r.enabled = 1;
            r.logsCacheMinFreeSpaceMB = k.logsMin;
            r.logsCacheAlertFreeSpaceMB = k.logsAlert;
        });
        indexCacheMaintenanceState.warnings.clear();
        evrec::Recorder::instance().clear();
        volumes[logsCache.path()] = k.logsFreeMB * MB;
        size_t before = cleanups(c).size();
        pass(k.warns ? 1 : 0);
        EXPECT_EQ(record(c).enabled, k.critical ? 0 : 1);
        EXPECT_EQ(cleanups(c).size() - before, k.warns ? 1u : 0u);
        EXPECT_EQ(record(c).logsCacheUsedMB, 3u);
        EXPECT_EQ(record(c).logsCacheFreeDiskMB, k.logsFreeMB);
        if (k.warns) {
            auto e = evrec::Recorder::instance().events().at(0);
            EXPECT_EQ(e.arguments[0].second, logsCache.path());
        }
    }
}

TEST_F(MaintenancePass, LabelAndEnabledFlag) {
    indexCacheMaintenanceState.lastCleanupTime = clock.wallSeconds();
    Client& c = addClient("lb1", 801, 900 * MB, 100, 200);
    I2::Utils::TCacheGuidHelper helper;
    ASSERT_FALSE(helper.writeLabel(c.folder, "SN-1", "OLD").IsError());
    pass(0);   // first pass: rewritten, still enabled
    std::string label;
    ASSERT_FALSE(helper.readLabel(c.folder, "SN-1", label).IsError());
    EXPECT_EQ(label, "CACHE-lb1");
    EXPECT_EQ(record(c).enabled, 1);
    EXPECT_FALSE(indexCacheMaintenanceState.firstRunAfterRYDStart);

    ASSERT_FALSE(helper.writeLabel(c.folder, "SN-1", "OTHER").IsError());
    pass(0);
    EXPECT_EQ(record(c).enabled, 0);
    EXPECT_EQ(record(c).disabledReason, 2u);
    pass(0);   // stays disabled while the label differs
    pass(0);
    EXPECT_EQ(record(c).enabled, 0);
    EXPECT_EQ(record(c).disabledReason, 2u);
    ASSERT_FALSE(helper.writeLabel(c.folder, "SN-1", "CACHE-lb1").IsError());
    pass(0);
    EXPECT_EQ(record(c).enabled, 1);
    EXPECT_EQ(record(c).disabledReason, 0u);

    // Disabled by the user: never re-enabled.
    rysite::IdxCacheTable::instance().update(c.id, [](rysite::IdxCacheRecord& r) {
        r.enabled = 0;
        r.disabledReason = 1;
    });
    pass(0);
    EXPECT_EQ(record(c).enabled, 0);
    EXPECT_EQ(record(c).disabledReason, 1u);

    // A missing cache folder setting disables with reason 2 and keeps labels rewritable.
    rysite::IdxCacheTable::instance().update(c.id, [](rysite::IdxCacheRecord& r) {
        r.enabled = 1;
        r.disabledReason = 0;
    });
    ryconfig::ScopedValue gone("IndexCache_lb1", "dIndexCachePath", "");
    rylog::Capture capture;
    pass(0);
    EXPECT_EQ(record(c).enabled, 0);
    EXPECT_EQ(record(c).disabledReason, 2u);
    EXPECT_TRUE(capture.contains("At least one client failed to update registry or cache label."));
}

TEST_F(MaintenancePass, OldStatisticsFileIsRenamedWithoutASecondHeader) {
    indexCacheMaintenanceState.lastCleanupTime = clock.wallSeconds();
    addClient("st1", 901, 900 * MB, 100, 200);
    idxtest::writeFile(logs.file("ResourceMonitor/IndexCacheStats_st1.csv"), "header\nold line\n");
    pass(0);
    EXPECT_FALSE(fs::exists(logs.file("ResourceMonitor/IndexCacheStats_st1.csv")));
    auto csv = lines(statsFile("st1"));
    ASSERT_EQ(csv.size(), 3u);
    EXPECT_EQ(csv[0], "header");
    EXPECT_EQ(csv[1], "old line");
}

// The statistics file is added to under a lock by every process's pass, so it is never replaced:
// an earlier file that turns up beside it (written by an older program still running) is left
// where it is, and no line already in the file, nor one another process is adding, is lost.
TEST_F(MaintenancePass, AnEarlierStatisticsFileBesideTheFileNeverReplacesIt) {
    indexCacheMaintenanceState.lastCleanupTime = clock.wallSeconds();
    addClient("st1", 901, 900 * MB, 100, 200);
    pass(0);
    const std::string before = idxtest::readFile(statsFile("st1"));
    const std::string oldName = logs.file("ResourceMonitor/IndexCacheStats_st1.csv");
    idxtest::writeFile(oldName, "header\nold line\n");
    pass(0);
    EXPECT_EQ(idxtest::readFile(statsFile("st1")).rfind(before, 0), 0u);
    EXPECT_EQ(lines(statsFile("st1")).size(), 3u);
    EXPECT_EQ(idxtest::readFile(oldName), "header\nold line\n");
}

// What stands at the statistics file's names that is not a regular file of ours is never written
// through nor waited on: a pipe at the name does not hold the pass, and a link at the name or at
// the earlier name (which is moved onto the new one) leaves the file it names as it was. A second
// name of another file (a hard link) is such a link too.
TEST_F(MaintenancePass, TheStatisticsFileIsNeverAPipeOrALinksTarget) {
    indexCacheMaintenanceState.lastCleanupTime = clock.wallSeconds();
    addClient("st1", 901, 900 * MB, 100, 200);
    // Beside the log folder: on its file system, so that a second name of it can be made there.
    const std::string target = logs.file("victim.csv");
    const std::string oldName = logs.file("ResourceMonitor/IndexCacheStats_st1.csv");
    struct Case {
        const char* label;
        std::function<void()> place;
        bool regularAfter;   // the new name then holds a file of ours
    };
    const Case cases[] = {
        {"a pipe at the name", [&] { ASSERT_EQ(mkfifo(statsFile("st1").c_str(), 0600), 0); }, false},
        {"a link at the name", [&] { fs::create_symlink(target, statsFile("st1")); }, false},
        {"a link at the earlier name", [&] { fs::create_symlink(target, oldName); }, true},
        {"a second name of another file at the name", [&] { fs::create_hard_link(target, statsFile("st1")); }, false},
        {"a second name of another file at the earlier name", [&] { fs::create_hard_link(target, oldName); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        idxtest::writeFile(target, "theirs\n");
        c.place();
        pass(0);
        EXPECT_EQ(idxtest::readFile(target), "theirs\n");
        struct stat st;
        ASSERT_EQ(lstat(statsFile("st1").c_str(), &st), 0);
        EXPECT_EQ(S_ISREG(st.st_mode) && st.st_nlink == 1, c.regularAfter);
        if (c.regularAfter) {
            EXPECT_EQ(lines(statsFile("st1")).size(), 2u);
        }
        fs::remove(statsFile("st1"));
        fs::remove(oldName);
    }
}

// A line cut by a full disk is taken back whole: the next pass's line starts a row of its own, and
// every row has the header's columns.
TEST_F(MaintenancePass, AStatisticsLineCutByAFullDiskNeverRunsIntoTheNext) {
    indexCacheMaintenanceState.lastCleanupTime = clock.wallSeconds();
    addClient("st1", 901, 900 * MB, 100, 200);
    pass(0);
    const std::string before = idxtest::readFile(statsFile("st1"));
    ASSERT_EQ(lines(statsFile("st1")).size(), 2u);
    for (size_t room : {size_t(0), size_t(5)}) {
        SCOPED_TRACE(room);
        // The disk holds `room` more bytes of the file: the write is refused or cut mid-line.
        passOnAFullDisk(before.size() + room);
        EXPECT_EQ(idxtest::readFile(statsFile("st1")), before);
    }
    pass(0);
    auto csv = lines(statsFile("st1"));
    ASSERT_EQ(csv.size(), 3u);
    auto columns = [](const std::string& line) { return std::count(line.begin(), line.end(), ','); };
    for (const std::string& row : csv) EXPECT_EQ(columns(row), columns(csv[0])) << row;

    // A line cut by a process that died mid-write: the next line starts a row of its own.
    idxtest::writeFile(statsFile("st1"), idxtest::readFile(statsFile("st1")) + "cut,of");
    pass(0);
    csv = lines(statsFile("st1"));
    ASSERT_EQ(csv.size(), 5u);
    EXPECT_EQ(csv[3], "cut,of");
    EXPECT_EQ(columns(csv[4]), columns(csv[0])) << csv[4];
}

// Another process's writer that holds the statistics file's lock and is stuck (stopped after it
// saw how the file ends, before its write) holds the pass for the lock's bound only. The pass then
// writes nothing, not even a piece that a full disk leaves: the stuck writer's line, whose start
// was decided before, would run into it when it goes on.
TEST_F(MaintenancePass, AStuckHolderOfTheStatisticsFilesLockHoldsThePassForItsBoundOnly) {
    indexCacheMaintenanceState.lastCleanupTime = clock.wallSeconds();
    addClient("st1", 901, 900 * MB, 100, 200);
    pass(0);
    int64_t at = clock.nowMs();
    pass(0);
    const int64_t unheld = clock.nowMs() - at;
    const int64_t kBoundMs = 10000;
    const std::string before = idxtest::readFile(statsFile("st1"));

    int holder = ::open(statsFile("st1").c_str(), O_RDWR | O_APPEND | O_CLOEXEC); // an open of its own: a lock of its own
    ASSERT_GE(holder, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(0, ::fcntl(holder, F_OFD_SETLK, &whole));
    at = clock.nowMs();
    pass(0);
    const int64_t held = clock.nowMs() - at;
    EXPECT_GE(held - unheld, kBoundMs);
    EXPECT_LE(held - unheld, kBoundMs + 100);
    EXPECT_EQ(idxtest::readFile(statsFile("st1")), before);
    passOnAFullDisk(idxtest::readFile(statsFile("st1")).size() + 5); // room for a piece of the line
    EXPECT_EQ(idxtest::readFile(statsFile("st1")), before);

    auto columns = [](const std::string& line) { return std::count(line.begin(), line.end(), ','); };
    const std::string stuck = "stuck" + std::string(size_t(columns(lines(statsFile("st1"))[0])), ',') + "\n";
    ASSERT_EQ(::write(holder, stuck.data(), stuck.size()), ssize_t(stuck.size()));
    ::close(holder);
    pass(0);
    auto csv = lines(statsFile("st1"));
    ASSERT_EQ(csv.size(), 5u);
    for (const std::string& line : csv) EXPECT_EQ(columns(line), columns(csv[0])) << line;
    EXPECT_EQ(idxtest::readFile(statsFile("st1")).rfind(before, 0), 0u);
}

TEST_F(MaintenancePass, CriticalLaunchesOnlyTheEmergencyCleanup) {
    Client& c = addClient("cr1", 1001, 10 * MB, 100, 200);
    pass(1);
    EXPECT_EQ(cleanups(c), std::vector<int64_t>{1});
    EXPECT_EQ(indexCacheMaintenanceState.lastCleanupTime, 0);
}

TEST_F(MaintenancePass, TwoClientsBothCleanedStatisticsOnePerPass) {
    Client& a = addClient("tw1", 1101, 900 * MB, 100, 200);
    Client& b = addClient("tw2", 1102, 900 * MB, 100, 200);
    pass({{"tw1", 1}, {"tw2", 1}});
    EXPECT_EQ(cleanups(a), std::vector<int64_t>{0});
    EXPECT_EQ(cleanups(b), std::vector<int64_t>{0});
    auto stored = rysite::IdxStatsStore::instance().entries();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].clientId, 1101u);
    clock.advanceSeconds(10);
    pass(0);
    stored = rysite::IdxStatsStore::instance().entries();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].clientId, 1102u);
    pass(0);   // both stored within the interval: nothing more
    EXPECT_EQ(rysite::IdxStatsStore::instance().entries().size(), 2u);
}

TEST_F(MaintenancePass, OneClientsEpisodeLeavesTheOtherAlone) {
    Client& low = addClient("ep1", 1201, 150 * MB, 100, 200);
    Client& fine = addClient("ep2", 1202, 900 * MB, 100, 200);
    indexCacheMaintenanceState.lastCleanupTime = clock.wallSeconds();
    pass({{"ep1", 1}});
    EXPECT_EQ(cleanups(low), std::vector<int64_t>{1});
    EXPECT_TRUE(cleanups(fine).empty());
    EXPECT_TRUE(events(evrec::Severity::Minor).empty());   // no freed report from the other client
    EXPECT_EQ(evrec::Recorder::instance().alerts().size(), 1u);
}

} // namespace

TEST_F(MaintenancePass, AnUnmeasurableLogsCacheVolumeIsNoFullDisk) {
    idxtest::TempDir logsCache;
    ryconfig::ScopedValue lc("LogsCache", "lu1", logsCache.path());
    indexCacheMaintenanceState.lastCleanupTime = clock.wallSeconds();
    Client& c = addClient("lu1", 711, 900 * MB, 100, 200);
    rysite::IdxCacheTable::instance().update(c.id, [](rysite::IdxCacheRecord& r) { r.enabled = 1; });
    // No volume is known for the logs cache: its space cannot be read.
    rylog::Capture log;
    pass(0);
    EXPECT_TRUE(log.contains("Failed to calculate the space usage for path [" + logsCache.path() + "]"));
    EXPECT_EQ(record(c).enabled, 1);
    EXPECT_EQ(record(c).disabledReason, 0u);
    EXPECT_TRUE(evrec::Recorder::instance().events().empty());
    EXPECT_TRUE(evrec::Recorder::instance().alerts().empty());
    EXPECT_TRUE(cleanups(c).empty());
}

TEST_F(MaintenancePass, ACacheThatStaysDisabledForItsLabelTakesTheLabelsReason) {
    indexCacheMaintenanceState.lastCleanupTime = clock.wallSeconds();
    indexCacheMaintenanceState.firstRunAfterRYDStart = false;
    Client& c = addClient("ld1", 811, 900 * MB, 100, 200);
    I2::Utils::TCacheGuidHelper helper;
    ASSERT_FALSE(helper.writeLabel(c.folder, "SN-1", "OTHER").IsError());
    struct {
        uint64_t stored, after;
    } table[] = {{3, 2}, {1, 1}};   // the user's reason stays
    for (const auto& row : table) {
        rysite::IdxCacheTable::instance().update(c.id, [&](rysite::IdxCacheRecord& r) {
            r.enabled = 0;
            r.disabledReason = row.stored;
        });
        pass(0);
        EXPECT_EQ(record(c).enabled, 0);
        EXPECT_EQ(record(c).disabledReason, row.after) << row.stored;
    }
}

// A named pipe standing as the label is an unreadable label that cannot be rewritten: the pass
// returns, disables the cache for its label and keeps labels rewritable.
TEST_F(MaintenancePass, APipeAsTheLabelDisablesTheCacheAndThePassReturns) {
    indexCacheMaintenanceState.lastCleanupTime = clock.wallSeconds();
    Client& c = addClient("lp1", 821, 900 * MB, 100, 200);
    ASSERT_EQ(mkfifo((c.folder + "/" + I2::Utils::TCacheGuidHelper::kLabelFile).c_str(), 0600), 0);
    rylog::Capture capture;
    pass(0);
    EXPECT_EQ(record(c).enabled, 0);
    EXPECT_EQ(record(c).disabledReason, 2u);
    EXPECT_TRUE(indexCacheMaintenanceState.firstRunAfterRYDStart);
    EXPECT_TRUE(capture.contains("Error during write of cache label for client [lp1]"));
}
