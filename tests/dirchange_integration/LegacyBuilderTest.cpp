// The directory-change submission on the legacy index builder's road against the simulated
// "createIndex.exe": its start, status letters, file transfer and the pending causes a job
// gets; on an unhurried clock, or the fast clock of the update-index tests (a protocol second
// is a real millisecond) where a wait is meant to run out.
#include "../updateindex_integration/UpdateIndexFixture.h"

#include "config/ConfigStore.h"
#include "daverudifc/SendDirChange.h"
#include "icommon/identity.h"
#include "log/EvCatalog.h"
#include "log/EvRecorder.h"
#include "net/HostTable.h"
#include "net/WireMessageIds.h"
#include "sim/CreateIndexPeer.h"
#include "sim/SilentListener.h"
#include "sim/StoredProcedures.h"
#include "support/AppPropsSite.h"
#include "site/ArMgrClientAPI.h"
#include "site/JobManager.h"
#include "site/RYClient.h"
#include "base/ConfinedOpen.h"
#include "base/StorageFaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstdio>
#include <list>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>

namespace {

using ryconfig::ScopedValue;

// The site's clients and subclients, loaded before the test's own settings (loading clears them).
struct Site {
    Site() { idxtest::loadSite(); }
    ~Site() { idxtest::unloadSite(); }
};

class LegacyBuilder : public ::testing::Test {
protected:
    LegacyBuilder()
        : server("cisn"), builder(server, sandbox.path()),
          legacy("EventManager", "nDisableIndexingService", 1), helmhost("Platform4", "sHelmkeeperHostName", "cs"),
          tempFolder("Base", "sTempDirectory", temp.path()) {
        rylog::setLevel(3);
        rysite::JobManager::instance().clear();
        rysite::InterfacePairs::reset();
        evrec::Recorder::instance().clear();
        ownClient = getMyHostName(nullptr, true, false);
        rysite::InterfacePairs::set(ownClient, "cisn", "myhost*" + ownClient + "*1*2", server.mangledName());
    }
    ~LegacyBuilder() override {
        if (::testing::Test::HasFailure())
            for (const auto& r : capture.records()) std::printf("LOG %s: %s\n", r.prefix.c_str(), r.text.c_str());
        for (const auto& f : server.failures()) std::printf("PEER %s\n", f.c_str());
        rylog::setLevel(-1);
        rysite::InterfacePairs::reset();
        server.server().Stop();
    }

    // A component directory change of the job to the media server "cisn".
    static _SendDirChangeInfo componentChange(const char* jobToken, std::list<std::string>& components) {
        _SendDirChangeInfo info;
        info.orbGridId = 2;
        info.appId = 3;
        info.jobToken = jobToken;
        info.spoolNodeName = "cisn";
        info.components = &components;
        return info;
    }
    std::vector<rysite::JobRequest> causes() {
        return rysite::JobManager::instance().requests(rysite::JobRequest::PendingCause);
    }
    int submit(const char* dirChange, std::list<std::string>* optional = nullptr, unsigned jobOptions = 0,
               bool spoolNodeFlag = false) {
        std::string media = server.mangledName();
        return sendDirChange(2, 3, 1, "77:1:1", media.c_str(), dirChange, '/', false, false, true, true, nullptr,
                             spoolNodeFlag, 240, jobOptions, optional, nullptr, 0, false);
    }

    Site site;
    uitest::FastRecordingClock clock;   // installed by a test whose wait is meant to run out
    idxtest::UnhurriedClock::Scope unhurried;
    idxtest::TempDir sandbox;
    idxtest::TempDir local;
    sim::PeerServer server;
    sim::CreateIndexPeer builder;
    ScopedValue legacy;
    ScopedValue helmhost;
    idxtest::TempDir temp;
    ScopedValue tempFolder;
    rylog::Capture capture;
    std::string ownClient;
};

TEST_F(LegacyBuilder, FilesReachTheBuilderByteForByte) {
    idxtest::writeFile(local.file("extra1.dat"), "first optional file\n");
    idxtest::writeFile(local.file("extra2.dat"), std::string(70000, 'x'));
    idxtest::writeFile(local.file("dirchange.txt"), "/data/a\n/data/b\n");
    std::list<std::string> optional = {local.file("extra1.dat"), local.file("extra2.dat")};

    EXPECT_EQ(1, submit(local.file("dirchange.txt").c_str(), &optional, 0x80));
    ASSERT_EQ(1u, builder.starts().size());
    sim::CreateIndexPeer::Start start = builder.starts()[0];
    EXPECT_EQ("_handshake_90_", start.commandArgs);
    EXPECT_EQ(4, start.platformKind);
    EXPECT_EQ("77:1:1", start.jobToken);
    EXPECT_EQ(0x1u, start.options);                   // the GUI override update only
    EXPECT_EQ("myhost", start.clientHostName);        // the own data-path interface
    EXPECT_NE(std::string::npos, start.extendedParametersXml.find("#EndUserEraseEnabled"));
    EXPECT_NE(std::string::npos, start.extendedParametersXml.find(server.mangledName()));
    EXPECT_EQ((std::vector<std::string>{"extra1.dat", "extra2.dat"}), start.names);
    EXPECT_EQ(0x1u, start.flags);
    ASSERT_EQ(3u, start.files.size());
    EXPECT_EQ(idxtest::readFile(local.file("extra1.dat")), idxtest::readFile(sandbox.file("extra1.dat")));
    EXPECT_EQ(idxtest::readFile(local.file("extra2.dat")), idxtest::readFile(sandbox.file("extra2.dat")));
    EXPECT_EQ(idxtest::readFile(local.file("dirchange.txt")), idxtest::readFile(sandbox.file("dirchange.txt")));
    EXPECT_TRUE(causes().empty());
    EXPECT_TRUE(capture.contains("Index Creation completed Successfully"));
}

// A path whose only '/' is its first character: the file is read from there and put under the
// rest of the path as its name.
TEST_F(LegacyBuilder, AFileAtTheRootIsPutUnderItsName) {
    const std::string name = "idxtest_root_dc_" + std::to_string(::getpid()) + ".txt";
    const std::string path = "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) GTEST_SKIP() << "the root folder is not writable here";
    const std::string text = "/data/root\n";
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    ASSERT_TRUE(written);
    EXPECT_EQ(1, submit(path.c_str()));
    ::unlink(path.c_str());
    ASSERT_EQ(1u, builder.starts().size());
    EXPECT_EQ(1u, builder.starts()[0].files.size());
    EXPECT_EQ(text, idxtest::readFile(sandbox.file(name)));
}

TEST_F(LegacyBuilder, AFailureThatFailsTheWholeJob) {
    builder.setStartLetters({"h", "F"});
    EXPECT_EQ(-2, submit(nullptr));
    auto recorded = causes();
    ASSERT_EQ(1u, recorded.size());
    EXPECT_EQ(0x0E000063, recorded[0].cause);
    EXPECT_EQ(77, recorded[0].jobId);
    EXPECT_EQ(std::vector<std::string>{server.mangledName()}, recorded[0].texts);
    EXPECT_FALSE(builder.starts()[0].announced);
}

TEST_F(LegacyBuilder, StatusLettersDecideTheStart) {
    struct Row {
        std::vector<std::string> letters;
        int result;
        bool oneLine;
        bool wholeJob;
    };
    const Row rows[] = {
        {{"gx"}, 0, false, false}, {{"h", "1"}, 0, true, false}, {{""}, -2, false, false},
        {{"x"}, -2, false, false}, {{"f"}, -4, false, false},    {{"w", "F"}, -4, false, true},
    };
    std::string media = server.mangledName();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.letters.back());
        builder.setStartLetters(row.letters);
        SendDirChange submission;
        EXPECT_EQ(row.result, submission.start(2, 3, 1, "77:1:1", media.c_str(), '/', nullptr));
        EXPECT_EQ(row.oneLine, submission.getOneLineDchange());
        EXPECT_EQ(row.wholeJob, submission.getFailWholeJob());
    }
}

TEST_F(LegacyBuilder, WithoutADirChangeFileTenOneLineLinesAreSentAndRemoved) {
    builder.setStartLetters({"1"});
    EXPECT_EQ(1, submit(nullptr));
    sim::CreateIndexPeer::Start start = builder.starts()[0];
    ASSERT_EQ(1u, start.files.size());
    std::string sent = idxtest::readFile(start.files[0]);
    EXPECT_EQ(std::string(10 * 2, '/').size(), sent.size());   // "/\n" ten times
    EXPECT_TRUE(capture.contains("creating one line dirchange"));
    std::string name = start.files[0].substr(start.files[0].rfind('/') + 1);
    EXPECT_EQ(0, name.rfind("Idx", 0));
    EXPECT_NE(0, ::access((temp.path() + "/" + name).c_str(), F_OK)); // removed after the transfer
}

// The one-line file is written whole only at its close (its lines wait in the buffer): a close
// that cannot write them fails the submission and leaves no file behind.
TEST_F(LegacyBuilder, AOneLineFileWhoseCloseFailsIsRemoved) {
    builder.setStartLetters({"1"});
    storagefaults::failCall(1, ENOSPC);
    EXPECT_EQ(-1, submit(nullptr));
    storagefaults::off();
    EXPECT_TRUE(capture.contains("cannot close temp file"));
    for (const std::string& name : idxtest::listFolder(temp.path()))
        EXPECT_NE(0u, name.rfind("Idx", 0)) << name;
}

TEST_F(LegacyBuilder, TransferFailuresBecomePendingCauses) {
    ryclock::ScopedClock fast(&clock);   // a transfer failed mid-way ends on a wait that runs out
    struct Row {
        const char* name;
        std::list<std::string> optional;
        bool dirChange;
        int result;
        int cause;
    };
    idxtest::writeFile(local.file("ok.dat"), "ok");
    const Row rows[] = {
        {"optional file missing", {local.file("gone.dat")}, true, -3, 0x0E000064},
        {"dir-change file missing", {}, false, -2, 0x0E000066},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rysite::JobManager::instance().clear();
        std::list<std::string> optional = row.optional;
        std::string dirChange = row.dirChange ? local.file("ok.dat") : local.file("missing.txt");
        EXPECT_EQ(row.result, submit(dirChange.c_str(), &optional));
        auto recorded = causes();
        ASSERT_EQ(1u, recorded.size());
        EXPECT_EQ(row.cause, recorded[0].cause);
    }
    std::list<std::string> noSlash = {"plainname"};
    EXPECT_EQ(-1, submit(local.file("ok.dat").c_str(), &noSlash));
    EXPECT_TRUE(capture.contains("bad optional file 'plainname'"));
}

TEST_F(LegacyBuilder, StartFailuresBeforeTheBuilderRuns) {
    // The archive manager cannot tell the interfaces: a major event and a pending cause.
    rysite::InterfacePairs::setStatus(5);
    EXPECT_EQ(-1, submit(nullptr));
    auto events = evrec::Recorder::instance().events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(evrec::Severity::Major, events.back().severity);
    EXPECT_EQ(0x0E0000D1u, events.back().id);
    ASSERT_EQ(1u, causes().size());
    EXPECT_EQ(0x0E0000D1, causes()[0].cause);
    EXPECT_TRUE(builder.starts().empty());

    // With the media server's own flag no question is asked and the platform kind is 2.
    size_t asked = rysite::InterfacePairs::questions();
    EXPECT_EQ(1, submit(nullptr, nullptr, 0, true));
    EXPECT_EQ(asked, rysite::InterfacePairs::questions());
    EXPECT_EQ(2, builder.starts().back().platformKind);

    // Invalid media-server names never reach a session.
    for (const char* name : {"", "-", "-a"}) {
        SendDirChange submission;
        EXPECT_EQ(-1, submission.start(2, 3, 1, "77:1:1", name, '/', nullptr)) << name;
    }
    SendDirChange nullName;
    EXPECT_EQ(-1, nullName.start(2, 3, 1, "77:1:1", nullptr, '/', nullptr));
    EXPECT_TRUE(capture.contains("Invalid SpoolNode 'NULL'"));
    EXPECT_EQ(4u, capture.count("Invalid SpoolNode '"));
    EXPECT_EQ(5u, causes().size()) << "0x0E0000D1 above, then one 0x0E000079 for each invalid name";

    // A leading '-' is refused only in a name of at most two characters: "-ab" names a media
    // server like any other.
    rynet::registerHost("-ab", "127.0.0.1", server.port());
    rysite::ClientTable::instance().put("-ab", {72});
    ScopedValue dashedHost("ClientHostNames", "-ab", "127.0.0.1");
    SendDirChangeOptions own;
    own.spoolNodeFlag = true;
    SendDirChange dashed;
    EXPECT_EQ(0, dashed.start(2, 3, 1, "77:1:1", "-ab", '/', &own));
    rynet::unregisterHost("-ab");
    EXPECT_FALSE(capture.contains("Invalid SpoolNode '-ab'"));
    EXPECT_EQ(5u, causes().size());
}

TEST_F(LegacyBuilder, SilenceAfterTheStartIsAHeartbeatTimeOut) {
    ryclock::ScopedClock fast(&clock);
    builder.setStartLetters({"h"});
    std::string media = server.mangledName();
    SendDirChange submission;
    int64_t before = clock.nowMs();
    EXPECT_EQ(-3, submission.start(2, 3, 1, "77:1:1", media.c_str(), '/', nullptr));
    EXPECT_GT(clock.nowMs() - before, 1800 * 1000);
    EXPECT_TRUE(capture.contains("createIndex heartbeat timeout"));
    EXPECT_EQ(0x0E00005F, causes().back().cause);
}

TEST_F(LegacyBuilder, IndexVersionTwoSendsNothing) {
    {
        sim::StoredProcedures procedures;
        procedures.answer(Indexing::GetIndexingVersionReq::Tag, idxtest::versionReply(2));
        std::string media = server.mangledName();
        SendDirChange submission;
        EXPECT_EQ(0, submission.send(2, idxtest::kDatabaseApp, 1, "77:1:1", media.c_str(), nullptr, '/', nullptr));
        EXPECT_FALSE(submission.getSessionHandle()->IsConnected());
    }
    EXPECT_TRUE(builder.starts().empty());
    EXPECT_TRUE(capture.contains("Using new Indexing layer"));
    EXPECT_FALSE(capture.contains("creating one line dirchange"));
}

TEST_F(LegacyBuilder, VirtualServerBackupTypeComesFromTheJobOptions) {
    struct Row {
        unsigned jobOptions;
        int result;
        int64_t vsBackupType;
    };
    const Row rows[] = {{0x4 | 0x8, 0, 0}, {0x8, 0, 1}, {0x10, 0, 2}, {0, -1, -1}};
    std::string media = server.mangledName();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.jobOptions);
        size_t before = builder.starts().size();
        SendDirChangeOptions options;
        options.jobOptions = int(row.jobOptions);
        SendDirChange submission;
        EXPECT_EQ(row.result, submission.start(2, idxtest::kKestrelApp, 1, "77:1:1", media.c_str(), '/', &options));
        if (row.result == 0) {
            ASSERT_EQ(before + 1, builder.starts().size());
            EXPECT_EQ(row.vsBackupType, builder.starts().back().vsBackupType);
        } else {
            EXPECT_EQ(before, builder.starts().size());
        }
    }
    EXPECT_TRUE(capture.contains("Error: virtual server backup type is not set"));
}

TEST_F(LegacyBuilder, ComponentDirChangeNeedsRelease13AndTravelsAsAnOptionalFile) {
    ScopedValue hostName("ClientHostNames", "cisn", "127.0.0.1");
    std::list<std::string> components = {"C:\\", "SystemState"};
    _SendDirChangeInfo info = componentChange("88:1:1", components);
    std::string folder = temp.path() + "/88_COMPDCHANGE";
    {
        ScopedValue release("Clients", "cisn", "60||{CISN}|12");
        EXPECT_EQ(-1, sendDirChange(info));
        EXPECT_TRUE(capture.contains("sendDirChange: spool node is not compatible [cisn] version [12]"));
        EXPECT_TRUE(idxtest::listFolder(temp.path()).empty());
    }
    ScopedValue release("Clients", "cisn", "60||{CISN}|13");
    EXPECT_EQ(1, sendDirChange(info));
    ASSERT_EQ(1u, builder.starts().size());
    sim::CreateIndexPeer::Start start = builder.starts()[0];
    EXPECT_EQ(std::vector<std::string>{"COMPDCHANGE"}, start.names);
    EXPECT_EQ("C:\\\nSystemState\n", idxtest::readFile(sandbox.file("COMPDCHANGE")));
    EXPECT_TRUE(idxtest::listFolder(temp.path()).empty()) << "removed with its folder";

    // The call's folder is its own: a link or a folder at the job's folder name (open to others,
    // another user's) is left as it is, and nothing is written through it.
    idxtest::TempDir elsewhere;
    ASSERT_EQ(0, ::symlink(elsewhere.path().c_str(), folder.c_str()));
    EXPECT_EQ(1, sendDirChange(info));
    EXPECT_NE(0, ::access(elsewhere.file("COMPDCHANGE").c_str(), F_OK));
    EXPECT_EQ(std::vector<std::string>{"88_COMPDCHANGE"}, idxtest::listFolder(temp.path()));
    ::unlink(folder.c_str());
    struct Planted {
        const char* what;
        mode_t mode;
        uid_t owner;
    } planted[] = {{"open to everyone", 0777, ::geteuid()}, {"another user's", 0755, 65534}};
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.what);
        if (p.owner != ::geteuid() && ::geteuid() != 0) continue;   // only root can give a folder away
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(folder.c_str(), p.mode));
        ASSERT_EQ(0, ::chown(folder.c_str(), p.owner, gid_t(-1)));
        EXPECT_EQ(1, sendDirChange(info));
        EXPECT_EQ(std::vector<std::string>{"88_COMPDCHANGE"}, idxtest::listFolder(temp.path()));
        EXPECT_TRUE(idxtest::listFolder(folder).empty());
        EXPECT_EQ(0, ::rmdir(folder.c_str()));
    }
}

// On a system without /proc (a child with an empty memory file system over it) the component
// file travels by its folder's own name only where no one else can rename that folder or put
// another at its name (a temporary folder of the account's, or a shared sticky one); in a shared
// temporary folder that is not sticky the send fails before anything travels, its folder gone.
TEST_F(LegacyBuilder, AComponentFileWithoutProcTravelsByAStableNameOrTheSendFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to mount";
    if (!idxtest::kForkedChildMayStartThreads) GTEST_SKIP() << "the send starts threads in a forked child";
    ScopedValue hostName("ClientHostNames", "cisn", "127.0.0.1");
    ScopedValue release("Clients", "cisn", "60||{CISN}|13");
    std::list<std::string> components = {"C:\\", "SystemState"};
    _SendDirChangeInfo info = componentChange("88:1:1", components);
    const struct {
        const char* tmp;
        mode_t mode;
        bool sent;
    } rows[] = {{"the account's own", 0700, true}, {"shared and sticky", 01777, true}, {"shared, not sticky", 0777, false}};
    enum Outcome { Sent = 1, Refused, Otherwise };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tmp);
        ASSERT_EQ(0, ::chmod(temp.path().c_str(), row.mode));
        std::remove(sandbox.file("COMPDCHANGE").c_str());
        const size_t starts = builder.starts().size();
        // The child starts threads: it is forked while the simulated site is at rest, so that no
        // thread of this process holds a lock (the allocator's) the child would wait on for ever.
        ASSERT_TRUE(server.waitAtRest());
        const int status = idxtest::runWithoutProc([&] {
            const int result = sendDirChange(info);
            if (result == 1) return Sent;
            const bool told = capture.contains("sendDirChange: no safe path to the component dirchange file");
            return result == -1 && told ? Refused : Otherwise;
        });
        ASSERT_NE(idxtest::kNoPrivateMounts, status) << "no mount namespace here";
        EXPECT_EQ(row.sent ? Sent : Refused, status);
        EXPECT_EQ(starts + (row.sent ? 1 : 0), builder.starts().size());
        if (row.sent) EXPECT_EQ("C:\\\nSystemState\n", idxtest::readFile(sandbox.file("COMPDCHANGE")));
        EXPECT_TRUE(idxtest::listFolder(temp.path()).empty()) << "the call's folder is gone";
    }
}

TEST_F(LegacyBuilder, AFolderMovedToTheComponentFoldersNameIsNeverTaken) {
    ScopedValue hostName("ClientHostNames", "cisn", "127.0.0.1");
    ScopedValue release("Clients", "cisn", "60||{CISN}|13");
    std::list<std::string> components = {"C:\\"};
    _SendDirChangeInfo info = componentChange("42:1:1", components);
    const std::string theirs = temp.file("41_COMPDCHANGE"), named = temp.file("42_COMPDCHANGE");
    enum class When { Before, WhileMaking, SwappedForTheMade };
    const struct {
        const char* what;
        When when;
        int result;
    } rows[] = {{"moved there before the call", When::Before, 1},
                {"moved there while the call makes its folder", When::WhileMaking, 1},
                {"swapped for the folder the call made", When::SwappedForTheMade, -1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(0, ::mkdir(theirs.c_str(), 0700));
        idxtest::writeFile(theirs + "/COMPDCHANGE", "job 41\n");
        if (row.when == When::Before) {
            ASSERT_EQ(0, ::rename(theirs.c_str(), named.c_str()));
        }
        bool moved = false;
        confined::setFolderMadeHook([&](int parentFd, const std::string& name) {
            if (moved || row.when == When::Before || name.find("42_COMPDCHANGE") == std::string::npos) return;
            moved = true;
            if (row.when == When::WhileMaking) {
                EXPECT_EQ(0, ::renameat(parentFd, "41_COMPDCHANGE", parentFd, "42_COMPDCHANGE"));
                return;
            }
            EXPECT_EQ(0, ::renameat(parentFd, name.c_str(), parentFd, (name + ".away").c_str()));
            EXPECT_EQ(0, ::renameat(parentFd, "41_COMPDCHANGE", parentFd, name.c_str()));
        });
        const size_t starts = builder.starts().size();
        EXPECT_EQ(row.result, sendDirChange(info));
        confined::setFolderMadeHook(nullptr);
        EXPECT_EQ(starts + (row.result == 1 ? 1 : 0), builder.starts().size());
        // Wherever the other job's folder went, it is there with its file as it was.
        int kept = 0;
        for (const std::string& entry : idxtest::listFolder(temp.path())) {
            const std::string file = temp.file(entry) + "/COMPDCHANGE";
            if (::access(file.c_str(), F_OK) == 0) {
                EXPECT_EQ("job 41\n", idxtest::readFile(file)) << entry;
                kept += 1;
                std::remove(file.c_str());
            }
            ::rmdir(temp.file(entry).c_str());
        }
        EXPECT_EQ(1, kept);
        EXPECT_TRUE(idxtest::listFolder(temp.path()).empty()) << "the call's own folder is gone";
    }
}

TEST_F(LegacyBuilder, RefusedIndexModuleAttachRecordsItsFourArguments) {
    ScopedValue serviceRoad("EventManager", "nDisableIndexingService", 0);
    sim::PeerServer bare("bare");
    std::string media = bare.mangledName();
    SendDirChange submission;
    EXPECT_EQ(-1, submission.start(2, 3, 1, "77:1:1", media.c_str(), '/', nullptr));
    auto recorded = causes();
    ASSERT_EQ(1u, recorded.size());
    EXPECT_EQ(0x0E0000D4, recorded[0].cause);
    ASSERT_EQ(4u, recorded[0].eventArguments.size());
    EXPECT_EQ(media, recorded[0].eventArguments[1].second);
    EXPECT_EQ(5, recorded[0].eventArguments[2].first);     // the last event's id, four bytes
    EXPECT_EQ(4u, recorded[0].eventArguments[2].second.size());
    EXPECT_EQ(std::to_string(CRyNetwork::kEvAttachRefused), rylog::argumentText(recorded[0].eventArguments[2]));
}

TEST_F(LegacyBuilder, WaitingLettersCountAsTriesUntilTheLimit) {
    builder.setStartLetters({"g", "w", "w", "w", "w"});
    std::string media = server.mangledName();
    SendDirChange submission;
    ASSERT_EQ(0, submission.start(2, 3, 1, "77:1:1", media.c_str(), '/', nullptr));
    EXPECT_EQ(-3, submission.wait(nullptr, 3, 1800)); // three "w" use up three tries
    EXPECT_EQ(3u, capture.count("waiting for another backup to release the index"));
    EXPECT_TRUE(capture.contains("createIndex startup timed out"));

    // A builder that keeps saying "w" is bounded by the week of tries the start allows. Its line
    // per "w" is shown above; the test program's log need not take all of them.
    rylog::setLevel(0);
    builder.setStartLetters(std::vector<std::string>(SendDirChange::kMaxWaitTries, "w"));
    rysite::JobManager::instance().clear();
    SendDirChange patient;
    EXPECT_EQ(-3, patient.start(2, 3, 1, "77:1:1", media.c_str(), '/', nullptr));
    ASSERT_EQ(1u, causes().size());
    EXPECT_EQ(0x0E00005F, causes()[0].cause);
}

TEST_F(LegacyBuilder, AStartThreadThatOutlivesItsWaitIsShutOutAndJoined) {
    // A media server that takes the connection and never answers the attach.
    sim::SilentListener hung;
    std::string silent = hung.mangledName("silent");

    CRyNetwork session;
    std::shared_ptr<TimedSpawn::Block> block = TimedSpawn::makeBlock();
    std::snprintf(block->param.spoolNodeName, sizeof block->param.spoolNodeName, "%s", silent.c_str());
    block->param.session = &session;
    block->param.commandArgs = "_handshake_90_";
    {
        TimedSpawn spawn(block);
        EXPECT_FALSE(spawn.wait(1000)) << "the attach is still waiting for its answer";
    }
    EXPECT_EQ(1, block.use_count()) << "the thread has let go of the block";
    EXPECT_TRUE(block->param.failed);
    EXPECT_EQ("exec failed", block->param.errorString);
}

TEST_F(LegacyBuilder, AnnouncementsWithoutFilesAndThePre90Way) {
    struct Row {
        unsigned jobOptions;
        bool dirChange;
        int result;
        bool announced;
        uint64_t flags;
    };
    idxtest::writeFile(local.file("dc.txt"), "/a\n");
    const Row rows[] = {{0, false, 0, true, 0}, {0x20, false, 0, true, 2}, {0x20, true, -1, false, 0}};
    std::string media = server.mangledName();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.jobOptions + 10 * row.dirChange);
        size_t before = builder.starts().size();
        SendDirChangeOptions options;
        options.jobOptions = int(row.jobOptions);
        SendDirChange submission;
        ASSERT_EQ(0, submission.start(2, 3, 1, "77:1:1", media.c_str(), '/', &options));
        std::string dc = local.file("dc.txt");
        EXPECT_EQ(row.result, submission.sendFiles({}, row.dirChange ? dc.c_str() : nullptr, media.c_str()));
        if (row.announced) {
            // The builder's record is complete once its end letters went out.
            EXPECT_EQ(0, submission.wait(nullptr, 10, 1800));
        }
        ASSERT_EQ(before + 1, builder.starts().size());
        EXPECT_EQ(row.announced, builder.starts().back().announced);
        EXPECT_EQ(0u, builder.starts().back().fileCount);
        EXPECT_EQ(row.flags, builder.starts().back().flags);
        EXPECT_TRUE(builder.starts().back().files.empty());
    }
    EXPECT_TRUE(capture.contains("dirchange is supposed to be sent pre-9.0 way"));
}

// A whole submission the pre-9.0 way (job option 0x20): the directory changes reached the
// index during the backup, so none travels at the end: no one-line file is made in place of
// a missing one, and the builder's announcement says so. A file the caller names is refused.
TEST_F(LegacyBuilder, APre90SubmissionSendsNoDirChangeFile) {
    std::list<std::string> optional = {local.file("extra.dat")};
    idxtest::writeFile(optional.front(), "optional\n");
    EXPECT_EQ(1, submit(nullptr, &optional, 0x20));
    ASSERT_EQ(1u, builder.starts().size());
    const sim::CreateIndexPeer::Start start = builder.starts()[0];
    EXPECT_EQ(0x2u, start.flags);
    EXPECT_EQ(std::vector<std::string>{"extra.dat"}, start.names);
    EXPECT_EQ(1u, start.files.size()) << "the optional file only";
    EXPECT_FALSE(capture.contains("creating one line dirchange"));
    EXPECT_TRUE(causes().empty());

    idxtest::writeFile(local.file("dc.txt"), "/a\n");
    EXPECT_EQ(-1, submit(local.file("dc.txt").c_str(), nullptr, 0x20));
    EXPECT_TRUE(capture.contains("dirchange is supposed to be sent pre-9.0 way"));
}

TEST_F(LegacyBuilder, HeartbeatTimeOutFollowsTheConfigurationUpwardOnly) {
    struct Row {
        const char* configured;
        unsigned options;
        unsigned written;
        const char* line;
    };
    const Row rows[] = {{"600", 240, 600, "heartbeat timeout is set to 1800 sec"},
                        {"3600", 240, 3600, "heartbeat timeout is set to 3600 sec"},
                        {"100", 240, 240, "heartbeat timeout is set to 1800 sec"}};
    std::string media = server.mangledName();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.configured);
        capture.clear();
        ScopedValue configured("iFetchling", "dHEARTBEATTIMEOUT", row.configured);
        SendDirChangeOptions options;
        options.heartbeatTimeout = row.options;
        SendDirChange submission;
        EXPECT_EQ(0, submission.start(2, 3, 1, "77:1:1", media.c_str(), '/', &options));
        EXPECT_EQ(row.written, options.heartbeatTimeout);
        EXPECT_TRUE(capture.contains(row.line));
    }
}

} // namespace
