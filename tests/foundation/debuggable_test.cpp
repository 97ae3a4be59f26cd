// The logging base: lines to the program log, the legacy file and its opening rules.
#include "icommon.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "site/ApplicationId.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using idxtest::TempDir;
using idxtest::readFile;
using idxtest::runInChild;

// With the level at 3, the lines of levels 1 and 3 are kept and the one of level 4 is dropped, so
// three calls leave two records. The text is stored as formatted, with a newline only where the
// caller wrote one.
TEST(Debuggable, LinesCarryLevelJobIdPrefixAndText) {
    rylog::Capture capture;
    rylog::setLevel(3);
    TDebuggable logger;
    EXPECT_STREQ(logger.getDebugPrefix(), "NoPrefix");
    logger.setDebugPrefix("IDXCONNECT");
    logger.setJobId(42);
    logger.debug(1, "sendFileInfo: %d records\n", 32);
    logger.debug(3, "detail %s", "x");
    logger.debug(4, "not written: above the level");

    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].jobId, 42);
    EXPECT_EQ(records[0].prefix, "IDXCONNECT");
    EXPECT_EQ(records[0].text, "sendFileInfo: 32 records\n");
    EXPECT_EQ(records[1].level, 3);
    EXPECT_EQ(records[1].text, "detail x");
    // The level belongs to the process, not to the logger, so the 3 must not be left behind for
    // the tests that follow.
    rylog::setLevel(-1);
}

TEST(Debuggable, ProgramNameChoosesTheLogFile) {
    TempDir dir;
    // Run in a child process so that the environment variable and the choice of the first live
    // object do not touch the other tests.
    EXPECT_EQ(0, runInChild([&] {
        setenv("IDX_LOG_DIR", dir.path().c_str(), 1);
        TDebuggable first; // the first live object takes the process's fixed log
        TDebuggable logger;
        logger.setProgramName("IndexDaverud");
        logger.setDebugPrefix("UICONNECTION");
        logger.debug(1, "attached\n");
        std::string text = readFile(dir.file("IndexDaverud.log"));
        // The outcome travels back as the child's result, because a failed expectation recorded in
        // the child would not reach the parent's test report.
        return text.find("UICONNECTION: attached") != std::string::npos ? 0 : 1;
    }));
}

// The legacy file lives in a folder of our own so that parallel tests never share it.
class LegacyLog : public ::testing::Test {
protected:
    TempDir dir;
    std::string logOut() const { return dir.file("log.out"); }
    void enable() const { idxtest::writeFile(dir.file("ZBIndexLogging"), ""); }
    // Sets the folder in the child before the body makes its first object, since making that
    // object is what opens the legacy file. The parent's own folder setting is untouched.
    int inChild(const std::function<int()>& body) {
        return runInChild([&] {
            TDebuggable::setLegacyFolder(dir.path().c_str());
            return body();
        });
    }
};

TEST_F(LegacyLog, NoMarkerNoFile) {
    EXPECT_EQ(0, inChild([&] {
        TDebuggable a;
        a.useStdout(1);
        a.debug(1, "dropped");
        // The bool becomes the child's result: 0 only if the log is not open and no log.out exists
        // either.
        return TDebuggable::legacyLogOpen() || access(logOut().c_str(), F_OK) == 0;
    }));
}

TEST_F(LegacyLog, EachOpeningSaysHelloAndLastObjectCloses) {
    enable();
    EXPECT_EQ(0, inChild([&] {
        TDebuggable::logEvents(0);
        {
            TDebuggable first;
            first.setDebugPrefix("PFX");
            {
                TDebuggable second; // no new opening while one lives
            }
            // The inner object has just been destroyed while the first still lives, so the file
            // must still be open. The different return values tell which check failed.
            if (!TDebuggable::legacyLogOpen()) return 1;
            first.debug(1, "two\nlines");
            first.debug(1, "one line");
        }
        if (TDebuggable::legacyLogOpen()) return 2;
        TDebuggable again;
        again.debug(1, "after reopen");
        return 0;
    }));
    std::string pid = "";
    std::string text = readFile(logOut());
    // Two openings, each with its hello; a line with a newline gets none added.
    size_t hellos = 0;
    // Each search starts one character past the previous match, so every hello is counted once and
    // the loop ends at npos.
    for (size_t at = text.find("\nHello from pid "); at != std::string::npos; at = text.find("\nHello from pid ", at + 1))
        ++hellos;
    EXPECT_EQ(hellos, 2u);
    EXPECT_NE(text.find("PFX: two\nlinesPFX: one line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NoPrefix: after reopen\n"), std::string::npos);
}

TEST_F(LegacyLog, PlatformLoggingOffOpensWithoutMarker) {
    EXPECT_EQ(0, inChild([&] {
        // Set before the object is made, because the decision to open is taken then; no enable()
        // is called in this test, so the marker plays no part.
        TDebuggable::logEvents(0);
        TDebuggable a;
        return TDebuggable::legacyLogOpen() ? 0 : 1;
    }));
    EXPECT_NE(readFile(logOut()).find("Hello from pid"), std::string::npos);
}

TEST_F(LegacyLog, LinkInPlaceOfTheFileIsNotFollowed) {
    enable();
    TempDir elsewhere;
    std::string target = elsewhere.file("victim");
    idxtest::writeFile(target, "keep");
    ASSERT_EQ(0, symlink(target.c_str(), logOut().c_str()));
    int child = inChild([&] {
        TDebuggable a;
        a.useStdout(0);
        TDebuggable::logEvents(0);
        a.debug(1, "secret");
        return 0;
    });
    EXPECT_EQ(child, 0);
    // An exact comparison: following the link to open the log would have added at least the hello
    // to the target, or cut its old text.
    EXPECT_EQ(readFile(target), "keep");
    // The fallback name with the process id took the lines, private to the owner.
    bool found = false;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        std::string name = e.path().filename().string();
        // rfind with position 0 can match only at the start of the name, so this is a prefix test.
        // log.out is left out because it is the planted link itself.
        if (name.rfind("log", 0) == 0 && name != "log.out") {
            found = true;
            struct stat st;
            ASSERT_EQ(0, stat(e.path().c_str(), &st));
            // The mask keeps the permission bits and drops the file type that st_mode also
            // carries.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_NE(readFile(e.path()).find("NoPrefix: secret"), std::string::npos);
        }
    }
    EXPECT_TRUE(found);
}

// Each case plants one thing the logger must refuse and then looks at where the line went.
// Refusing the log file moves the lines to another name in the folder, while refusing the marker
// means that no file is made.
TEST_F(LegacyLog, PlantedFileOrMarkerOfAnotherUserIsNotUsed) {
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        bool plantLog;   // a log.out already there ...
        uid_t owner;     // ... of this owner (nobody needs root to hand over)
        mode_t mode;
        bool plantMarker; // the marker of another user instead
    } cases[] = {
        {"log of another user", true, 65534, 0600, false},
        {"log others may write", true, geteuid(), 0666, false},
        {"marker of another user", false, 65534, 0600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a file to another user needs root, so without it the two cases with owner 65534
        // are skipped and only the 0666 case runs.
        if (c.owner != geteuid() && !root) continue;
        // Starts each case from an empty folder; a fallback log left by the case before would
        // otherwise be counted below.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        std::string marker = dir.file("ZBIndexLogging");
        // Written in every case, so that with a planted log the logging is asked for and only the
        // state of log.out is under test.
        idxtest::writeFile(marker, "");
        if (c.plantMarker) {
            ASSERT_EQ(0, chown(marker.c_str(), c.owner, c.owner));
        }
        if (c.plantLog) {
            idxtest::writeFile(logOut(), "planted\n");
            ASSERT_EQ(0, chown(logOut().c_str(), c.owner, c.owner));
            // Set explicitly, because the umask may take write bits away from the mode a file is
            // created with.
            ASSERT_EQ(0, chmod(logOut().c_str(), c.mode));
        }
        EXPECT_EQ(0, inChild([&] {
            // With 0 the legacy file would open without a marker, and the marker case could not
            // show that the marker was refused.
            TDebuggable::logEvents(1);
            TDebuggable a;
            a.useStdout(0);
            a.debug(1, "secret");
            return 0;
        }));
        if (c.plantLog) {
            // The planted text must be unchanged: nothing appended and nothing cut.
            EXPECT_EQ(readFile(logOut()), "planted\n");
        }
        size_t ours = 0;
        for (auto& e : std::filesystem::directory_iterator(dir.path())) {
            std::string name = e.path().filename().string();
            if (name.rfind("log", 0) == 0 && name != "log.out") ++ours;
        }
        // A planted log leaves the lines to the name with the process id; a planted marker asks
        // for no legacy log at all.
        EXPECT_EQ(ours, c.plantMarker ? 0u : 1u);
    }
}

// A FIFO at the legacy file's name: the object is made at once (the lines go to the name with
// the process id) and the process lives on.
TEST_F(LegacyLog, AFifoAtTheFileNameNeitherHangsNorKills) {
    enable();
    // Opening a FIFO for writing normally waits until a reader comes, and writing to one without a
    // reader raises SIGPIPE, which ends a process by default. No reader is ever started here, so
    // either mistake would show.
    ASSERT_EQ(0, mkfifo(logOut().c_str(), 0600));
    EXPECT_EQ(0, inChild([&] {
        alarm(20); // a child that hangs is ended (-1)
        TDebuggable::logEvents(1);
        TDebuggable a;
        a.useStdout(0);
        a.debug(1, "to the fallback");
        return TDebuggable::legacyLogOpen() ? 0 : 1;
    }));
}

TEST_F(LegacyLog, AnyLogWithTwoPlacesWritesEveryLevel) {
    enable();
    EXPECT_EQ(0, inChild([&] {
        rylog::setLevel(1);
        TDebuggableAnyLog any;
        any.setDebugPrefix("ANY");
        any.setLogTwoPlaces(true);
        any.debug(9, "deep detail\nrest");
        return 0;
    }));
    EXPECT_NE(readFile(logOut()).find("ANY: deep detail\n"), std::string::npos);
    // The text is cut at its last newline: of "deep detail\nrest" the file gets "deep detail" and
    // the newline, and the part after it is not written. Level 9 passes although the level is 1.
    EXPECT_EQ(readFile(logOut()).find("rest"), std::string::npos);
}

// The test made before formatting lets through what any path still takes: the legacy file
// takes every level, and one program may sit above all the others.
TEST_F(LegacyLog, LinesAboveEveryLevelStillReachTheLegacyFile) {
    EXPECT_EQ(0, inChild([&] {
        rylog::setLevel(1);
        // Opens the legacy file without the marker, as this test does not call enable().
        TDebuggable::logEvents(0);
        TDebuggable a;
        a.setDebugPrefix("DEEP");
        a.debug(9, "level %d", 9);
        return 0;
    }));
    EXPECT_NE(readFile(logOut()).find("DEEP: level 9\n"), std::string::npos);
}

TEST(Debuggable, AProgramAboveTheOthersGetsItsDeepLines) {
    rylog::Capture capture;
    rylog::setLevel(1);
    TDebuggable first; // the first live object keeps the process's fixed log
    TDebuggable deep, other;
    deep.setProgramName("DeepProgram");
    // Raises this one program to 6 while the general level stays 1. The object named other has no
    // program name set, so its line of level 6 is still dropped.
    rylog::setLevel("DeepProgram", 6);
    deep.debug(6, "kept %d", 1);
    other.debug(6, "dropped");
    // Lowering the level again must take effect at once for an existing object; it also removes
    // the raised level before the test ends.
    rylog::setLevel("DeepProgram", 1);
    deep.debug(6, "dropped");
    rylog::setLevel(-1);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "kept 1");
}

TEST(Debuggable, AnyLogHandsThePlatformTheTextBeforeTheLastNewline) {
    rylog::Capture capture;
    TDebuggableAnyLog any;
    EvEvent caller;
    any.setEvent(&caller);
    any.setJobId(7);
    any.debug(1, "first\nsecond\nrest");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    // The cut falls at the last newline, not the first, so "second" stays and "rest" goes. The
    // prefix is part of the text here, whereas a plain TDebuggable hands it over in a field of its
    // own.
    EXPECT_EQ(records[0].text, "NoPrefix: first\nsecond");
    EXPECT_EQ(records[0].jobId, 7);
    {
        // The guard keeps the event and the two-places flag as they are now and puts both back at
        // the end of the scope, whatever is set in between.
        TAnyLogGuardian guard(&any);
        any.setEvent(nullptr);
        any.setLogTwoPlaces(true);
    }
    EXPECT_EQ(any.getEvent(), &caller);
    EXPECT_FALSE(any.getLogTwoPlaces());
}

// Without a caller's channel a two-places object prints every level on standard output, for
// as long as the flag is on, whatever copies of it come and go.
TEST(Debuggable, TwoPlacesTakesEveryLevelWhileOn) {
    rylog::setLevel(1);
    // Each call starts a capture of standard output and ends it by reading it, so the calls must
    // not be nested. The line has level 9 against a level of 1 and is printed only if the flag
    // lets it through.
    auto printsDeepLine = [](TDebuggableAnyLog& any) {
        testing::internal::CaptureStdout();
        any.debug(9, "deep %d", 9);
        return testing::internal::GetCapturedStdout().find("deep 9") != std::string::npos;
    };
    TDebuggableAnyLog any;
    any.useStdout(1);
    any.setLogTwoPlaces(true);
    {
        TDebuggableAnyLog copy(any);
        TDebuggableAnyLog assigned;
        assigned = any;
        EXPECT_TRUE(printsDeepLine(copy));
        EXPECT_TRUE(printsDeepLine(assigned));
    }
    // Both copies have been destroyed by now; their end must not switch off the flag of the object
    // they were made from.
    EXPECT_TRUE(printsDeepLine(any));
    {
        TAnyLogGuardian guard(&any);
        any.setLogTwoPlaces(false);
        EXPECT_FALSE(printsDeepLine(any));
    }
    // The guard has put the flag back on after it was cleared inside the scope.
    EXPECT_TRUE(printsDeepLine(any));
    any.setLogTwoPlaces(false);
    EXPECT_FALSE(printsDeepLine(any));
    rylog::setLevel(-1);
}

TEST(Debuggable, PrefixesOfEveryLengthSurviveCopiesAndReassignment) {
    for (size_t length : {0, 15, 47, 48, 200}) {
        SCOPED_TRACE(length);
        std::string text(length, 'p');
        TDebuggable logger;
        logger.setDebugPrefix(text.c_str());
        TDebuggable copy(logger);
        // The argument points into the logger's own storage, so the setter must not free or
        // overwrite the old text before it has read the new one.
        logger.setDebugPrefix(logger.getDebugPrefix()); // its own text
        EXPECT_EQ(logger.getDebugPrefix(), text);
        EXPECT_EQ(copy.getDebugPrefix(), text);
        // Gives the copy a text of another length first, so that the assignment has to replace it,
        // for example 5 characters by 200.
        copy.setDebugPrefix("SHORT");
        copy = logger;
        EXPECT_EQ(copy.getDebugPrefix(), text);
    }
}

TEST(Debuggable, RegistryReaders) {
    ryconfig::ScopedValue spool("SpoolNode", "heartBeatPeriod", 120);
    ryconfig::ScopedValue other("EventManager", "nValue", 7);
    TDebuggable d;
    unsigned long value = 99;
    // A null section name means SpoolNode, which is why nValue, set only under EventManager, is
    // not found without naming its section.
    EXPECT_EQ(d.getRegistryNumber("heartBeatPeriod", &value, nullptr), 0);
    EXPECT_EQ(value, 120u);
    EXPECT_EQ(d.getRegistryNumber("nValue", &value, "EventManager"), 0);
    EXPECT_EQ(value, 7u);
    // Set back to 99 so that an output left alone by the failed read can be told from the 7 of the
    // read before.
    value = 99;
    EXPECT_EQ(d.getRegistryNumber("nValue", &value, nullptr), -1); // not in SpoolNode
    EXPECT_EQ(value, 99u);
    {
        ryconfig::ScopedValue focus("Identity", "sFocus", "");
        EXPECT_EQ(d.getRegistryString("heartBeatPeriod"), nullptr);
    }
    // Outside the scope the same name is found again, so the null came from the Identity value and
    // not from the name. The number 120 is handed out as decimal text.
    ASSERT_NE(d.getRegistryString("heartBeatPeriod"), nullptr);
    EXPECT_STREQ(d.getRegistryString("heartBeatPeriod"), "120");
}

TEST(Debuggable, EventTexts) {
    TDebuggable d;
    EXPECT_STREQ(d.dateToString(0), "now");
    // Nothing was registered for this pair, so the two numbers themselves are joined by a colon.
    EXPECT_STREQ(d.appToString(2, 77), "2:77");
    // An empty third field is left out together with its separator, so four parts are joined here;
    // the next entry fills it with "inst1" and gets five.
    rysite::ApplicationTable::instance().put(2, 78, {"client1", "File System", "", "defaultBackupSet", "default"});
    EXPECT_STREQ(d.appToString(2, 78), "client1\\File System\\defaultBackupSet\\default");
    rysite::ApplicationTable::instance().put(2, 79, {"c", "SQL", "inst1", "bs", "sc"});
    EXPECT_STREQ(d.appToString(2, 79), "c\\SQL\\inst1\\bs\\sc");
    std::string date = d.dateToString(86400);
    EXPECT_FALSE(date.empty());
    // A newline at the end would break the log line in which the date is placed.
    EXPECT_NE(date.back(), '\n');
}
