// The "Control" file of an index folder: exact text, reading rules, checks, locks, rewrites.
#include "ctrlfile.h"
#include "base/RyClock.h"
#include "base/StorageFaults.h"
#include "log/RyLogBackend.h"
#include "support/ForkedHolder.h"
#include "support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using idxtest::readFile;
using idxtest::TempDir;
using idxtest::writeFile;

static const std::string kComment = "# This file is machine generated.  Please do not edit it.\n";

TEST(CtrlFile, CreateWritesEveryRegisteredLineInOrder) {
    TempDir dir;
    TIdxCtrlFile ctl;
    ASSERT_EQ(ctl.setVersion("3.6"), 0);
    ASSERT_EQ(ctl.setPlatform("IntelLinux"), 1);
    ASSERT_EQ(ctl.create(dir.path().c_str()), 0);
    EXPECT_EQ(readFile(dir.file("Control")),
              kComment +
                  "version=3.6\ncaseSensitive=\nplatform=IntelLinux\ndelimiter=\nSPDB=\n"
                  "fullImageMode=\nvsBtypeFlag=\nmultiImageBackup=\nencodeExtents=\n");

    TFilterCtrlFile filter;
    filter.setVersion("3.6");
    filter.setCaseSensitivity(1);
    filter.setDelimiter('/');
    filter.setSPDB(false);
    ASSERT_EQ(filter.create(dir.path().c_str()), 0);
    EXPECT_EQ(readFile(dir.file("Control")),
              kComment + "version=3.6\ncaseSensitive=y\nplatform=\ndelimiter=/\nSPDB=n\n");
}

TEST(CtrlFile, ReadingRules) {
    TempDir dir;
    writeFile(dir.file("Control"), "  # version=9.9\n"
                                   "VERSION = 3.6\n"
                                   "platform=Linux   \n"
                                   "   \n"
                                   "noequals\n"
                                   "unknown=1\n"
                                   "fullImageMode=p\n"
                                   "caseSensitive=yes\n"
                                   "SPDB=Y\r\n"
                                   "delimiter=\\\n"
                                   "vsBtypeFlag=12abc\n"
                                   "SPDB=n\n");
    rylog::Capture capture;
    rylog::setLevel(3);
    TFilterCtrlFile ctl;
    ASSERT_EQ(ctl.open(dir.path().c_str()), 0);
    EXPECT_STREQ(ctl.getVersion(), "3.6");
    EXPECT_STREQ(ctl.getPlatform(), "Linux   ");
    EXPECT_EQ(ctl.isCaseSensitive(), -1);
    EXPECT_FALSE(ctl.isSPDB()); // the later line wins
    EXPECT_EQ(ctl.getDelimiter(), '\\');
    char* value = nullptr;
    EXPECT_EQ(ctl.getAttribute("fullImageMode", &value), -1); // not a filter attribute
    EXPECT_TRUE(capture.contains("ignoring line 'noequals'"));
    EXPECT_FALSE(capture.contains("unknown"));
    EXPECT_TRUE(capture.contains("invalid case sensitivity attribute 'yes'"));
    ctl.close();

    TIdxCtrlFile idx;
    ASSERT_EQ(idx.open(dir.path().c_str()), 0);
    EXPECT_EQ(idx.getImageMode(), 2);
    EXPECT_EQ(idx.getVsBtypeFlag(), 12);
    EXPECT_EQ(idx.isMultiImageBackup(), 0);
    EXPECT_FALSE(idx.isExtentEncoded());
    idx.close();
    rylog::setLevel(-1);
}

TEST(CtrlFile, LineLengthLimit) {
    TempDir dir;
    std::string fits = "platform=" + std::string(1024 - 9, 'p');
    writeFile(dir.file("Control"), fits + "\n");
    TFilterCtrlFile ok;
    EXPECT_EQ(ok.open(dir.path().c_str()), 0);
    ok.close();
    writeFile(dir.file("Control"), fits + "p\n");
    TFilterCtrlFile tooLong;
    EXPECT_EQ(tooLong.open(dir.path().c_str()), -1);
    EXPECT_EQ(tooLong.getLastError(), -2);
}

TEST(CtrlFile, ChecksOfTheIndexVersion) {
    struct Case {
        const char* text;
        int filter;
        int index;
        bool version2;
    } cases[] = {
        {"version=3\n", -2, -2, false},     {"version=4.0\n", 0, -3, false}, {"version=2.1\n", 0, 0, true},
        {"version=3.9\n", 0, 0, false},     {"platform=x\n", -2, -2, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("Control"), c.text);
        TFilterCtrlFile filter;
        EXPECT_EQ(filter.checkIndex(dir.path().c_str()), c.filter) << c.text;
        TIdxCtrlFile idx;
        EXPECT_EQ(idx.checkIndex(dir.path().c_str()), c.index) << c.text;
        EXPECT_EQ(idx.isVersion2(), c.version2) << c.text;
    }
    TempDir none;
    TIdxCtrlFile missing;
    EXPECT_EQ(missing.checkIndex(none.path().c_str()), -1);

    TempDir dir;
    writeFile(dir.file("Control"), "version=3.6\n");
    rylog::Capture capture;
    rylog::setLevel(3);
    TIdxCtrlFile idx;
    EXPECT_EQ(idx.checkIndex(dir.path().c_str()), 0);
    EXPECT_TRUE(capture.contains("Platform changed from Unknown to IntelLinux"));
    rylog::setLevel(-1);
}

TEST(CtrlFile, RewriteAfterOpenNeedsClose) {
    TempDir dir;
    TIdxCtrlFile ctl;
    ctl.setVersion("3.6");
    ASSERT_EQ(ctl.create(dir.path().c_str()), 0);
    ASSERT_EQ(ctl.open(dir.path().c_str()), 0);
    ctl.setVsBtypeFlag(7);
    EXPECT_EQ(ctl.recreate(), -1);
    EXPECT_EQ(ctl.getLastError(), -1);
    ASSERT_EQ(ctl.open(dir.path().c_str()), 0); // reads the file's empty value back
    ctl.close();
    ctl.setVsBtypeFlag(7);
    EXPECT_EQ(ctl.recreate(), 0);
    EXPECT_NE(readFile(dir.file("Control")).find("vsBtypeFlag=7\n"), std::string::npos);
}

TEST(CtrlFile, ValuesCannotAddLines) {
    TIdxCtrlFile ctl;
    EXPECT_EQ(ctl.setPlatform("x\nversion=9.9"), -1);
    EXPECT_EQ(ctl.setPlatform(std::string(1100, 'a').c_str()), -1);
    EXPECT_EQ(ctl.getPlatform(), nullptr);
    EXPECT_EQ(ctl.setImageMode(static_cast<ImageEncodingMode>(3)), -1);
    EXPECT_EQ(ctl.setAttribute("nosuch", "v"), 0);
    EXPECT_EQ(ctl.setDelimiter(0), 1);
    EXPECT_EQ(ctl.getDelimiter(), 0);
}

TEST(CtrlFile, ASharedLockHolderMakesTheRewriteWaitAndFail) {
    TempDir dir;
    TIdxCtrlFile ctl;
    ctl.setVersion("3.6");
    ASSERT_EQ(ctl.create(dir.path().c_str()), 0);
    std::string before = readFile(dir.file("Control"));
    std::string folder = dir.path();
    idxtest::ForkedHolder reader([folder] {
        static TIdxCtrlFile held; // stays open in the child until it is released
        return held.open(folder.c_str()) == 0;
    });
    ASSERT_TRUE(reader.holding());

    ryclock::FakeClock clock;
    ryclock::ScopedClock use(&clock);
    ctl.setVersion("3.7");
    EXPECT_EQ(ctl.recreate(), -1);
    EXPECT_EQ(ctl.getLastError(), -2);
    int64_t waited = 0;
    for (int64_t ms : clock.sleeps()) waited += ms;
    EXPECT_GE(waited, 60000);
    EXPECT_EQ(readFile(dir.file("Control")), before);
    reader.release();
    EXPECT_EQ(ctl.recreate(), 0);
    EXPECT_NE(readFile(dir.file("Control")).find("version=3.7"), std::string::npos);
}

TEST(CtrlFile, AFailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    TIdxCtrlFile ctl;
    ctl.setVersion("3.6");
    ASSERT_EQ(ctl.create(dir.path().c_str()), 0);
    std::string before = readFile(dir.file("Control"));
    std::string folder = dir.path();
    int rc = idxtest::runInChild([&] {
        rlimit was;
        if (!idxtest::limitFileSize(40, was)) return 2; // room for the comment line only
        TIdxCtrlFile again;
        again.setVersion("3.6");
        again.setPlatform("IntelLinux");
        return again.create(folder.c_str()) == -1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(dir.file("Control")), before);
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1u); // nothing left beside it
}

// A reader that finds the name finds the whole file: a maker killed at any of its steps leaves
// no file or a whole one, never an empty or cut one that a reader would take for the index's.
TEST(CtrlFile, ANewFileIsWholeOnceItHasItsName) {
    TempDir dir;
    const std::string whole = kComment + "version=3.6\ncaseSensitive=\nplatform=\ndelimiter=\nSPDB=\n";
    long n = 1;
    for (bool killed = true; killed; ++n) {
        SCOPED_TRACE("the maker dies at call " + std::to_string(n));
        const std::string folder = dir.file("k" + std::to_string(n));
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        int child = idxtest::runInChild([&] {
            TFilterCtrlFile ctl;
            ctl.setVersion("3.6");
            storagefaults::dieAtCall(n);
            return ctl.create(folder.c_str()) == 0 ? 0 : 1;
        });
        ASSERT_TRUE(child == -1 || child == 0) << "child answered " << child;
        killed = child == -1;
        const std::string control = folder + "/Control";
        if (killed && access(control.c_str(), F_OK) != 0) continue;
        EXPECT_EQ(readFile(control), whole);
    }
    EXPECT_GT(n, 2) << "the make takes several steps";
}

// Waits give way to the other threads and take no time of their own, while the clock is the
// real one: a rewrite gives up waiting for the lock only after the lock's real timeout, never
// because a loaded machine held the lock's holder up for the span of many quick waits (a clock
// moved by each wait ran the timeout out in a few tens of thousands of them).
class YieldingClock : public ryclock::Clock {
public:
    int64_t nowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    }
    time_t wallSeconds() override { return 1000000 + nowMs() / 1000; }
    void sleepMs(int64_t) override { std::this_thread::yield(); }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

TEST(CtrlFile, RewritesOfTwoThreadsNeverClashAndReadersSeeWholeFiles) {
    // Memory-backed when there is one: thousands of syncs cost nothing there.
    std::unique_ptr<TempDir> dir = idxtest::memoryTempDir();
    const std::string folder = dir->path(), control = dir->file("Control");
    YieldingClock clock;
    ryclock::ScopedClock use(&clock);
    const int rounds = 3000;
    std::atomic<int> failedRewrites{0}, badReads{0}, reads{0};
    std::atomic<bool> writing{true};
    auto writer = [&](int who) {
        TIdxCtrlFile ctl;
        ctl.setPlatform("IntelLinux");
        for (int i = 0; i < rounds; ++i) {
            ctl.setVersion((std::to_string(who) + "." + std::to_string(i)).c_str());
            if ((i == 0 ? ctl.create(folder.c_str()) : ctl.recreate()) != 0) ++failedRewrites;
        }
    };
    auto whole = [](const std::string& text) {
        return text.compare(0, kComment.size(), kComment) == 0 && text.find("\nversion=") != std::string::npos &&
               text.size() > 15 && text.compare(text.size() - 15, 15, "encodeExtents=\n") == 0;
    };
    std::thread first(writer, 1), second(writer, 2);
    std::thread reader([&] {
        while (writing) {
            if (access(control.c_str(), F_OK) != 0) continue; // not made yet
            ++reads;
            TIdxCtrlFile ctl;
            const char* version = nullptr;
            if (ctl.open(folder.c_str()) != 0 || !(version = ctl.getVersion()) || !*version) ++badReads;
            ctl.close();
            if (!whole(readFile(control))) ++badReads;
        }
    });
    first.join();
    second.join();
    writing = false;
    reader.join();
    EXPECT_EQ(failedRewrites.load(), 0);
    EXPECT_EQ(badReads.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(whole(readFile(control)));
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(folder)) (void)e, ++entries;
    EXPECT_EQ(entries, 1u); // no new file left beside it
}

TEST(IndexVersionAndStringStore, Cases) {
    EXPECT_EQ(IndexVersion("10.2").major, 10);
    EXPECT_EQ(IndexVersion("10.2").minor, 2);
    EXPECT_EQ(IndexVersion("x.y").major, 0);
    EXPECT_EQ(IndexVersion("3.6.1").minor, 6);
    EXPECT_EQ(IndexVersion("7").major, 0);

    StringStore store;
    store.add("b");
    store.add("a");
    store.add("b");
    EXPECT_TRUE(store.search("a"));
    EXPECT_FALSE(store.search(nullptr));
    store.clear();
    EXPECT_FALSE(store.search("a"));
    store.add("c");
    EXPECT_EQ(store.slots(), 3u); // the slot was reused
    EXPECT_TRUE(store.search("c"));
}
