// The pull against the simulated index cache: the request form by version, the files written,
// every way a transfer ends, and sender names that try to leave the target folder.
#include "IndexCacheFixture.h"

#include <csignal>
#include <filesystem>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace indexcachetest {
namespace {

namespace fs = std::filesystem;

class Pull : public IndexCacheTest {
protected:
    Pull() {
        // The target folder sits two levels down, so that a name climbing out lands in a
        // folder the test can watch.
        target = dir.path() + "/watch/target";
        fs::create_directories(target);
    }
    // Files anywhere under the watched folder.
    std::vector<std::string> filesUnder(const std::string& root) const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    int pullWith(std::function<void(PeerSession&)> script, unsigned long* status = nullptr) {
        peer.onRequest([script](PeerSession& s, const Received&) {
            IndexCachePeer::ack(s, 0);
            script(s);
        });
        return cache()->pull(target.c_str(), 2, 11, 5, 9, 0, nullptr, status);
    }

    std::string target;
};

TEST_F(Pull, ThreeFilesArriveByteForByte) {
    std::string big(5000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    unsigned long status = 99;
    EXPECT_EQ(0, pullWith(
                     [&](PeerSession& s) {
                         IndexCachePeer::sendFile(s, "D:\\idx\\a\\Index.dat", big, false);
                         IndexCachePeer::sendFile(s, "/r/s/t.idx", "small", false);
                         IndexCachePeer::sendFile(s, "empty", "", true);
                     },
                     &status));
    EXPECT_EQ(0u, status);
    EXPECT_EQ(big, idxtest::readFile(target + "/Index.dat"));
    EXPECT_EQ("small", idxtest::readFile(target + "/t.idx"));
    EXPECT_EQ("", idxtest::readFile(target + "/empty"));
}

TEST_F(Pull, RequestFormByPeerVersion) {
    std::list<std::string> wanted{"a.idx", "b.idx"};
    struct Case {
        uint32_t version;
        uint32_t id;
    } const cases[] = {{13, rymsg::CachePull13}, {14, rymsg::CachePull14}, {0x1002, rymsg::CachePullAux}};
    peer.onRequest([](PeerSession& s, const Received&) { IndexCachePeer::ack(s, 3); });
    for (const Case& c : cases) {
        setVersion(c.version);
        EXPECT_EQ(-1, cache(true)->pull(target.c_str(), 2, 11, 77, 5, 9, 4, &wanted, nullptr));
        auto r = lastRequest();
        ASSERT_EQ(c.id, r->id()) << c.version;
        const auto& q = r->as<FSICachePullReq>();
        EXPECT_EQ(4u, q.pullOption);
        EXPECT_EQ(1000u, q.pullKind);
        EXPECT_STREQ("sn7", q.clientName);
        if (c.id == rymsg::CachePull14) {
            const auto& l = r->as<FSICachePullReqKZ_80>();
            EXPECT_EQ(9, l.jobId);
            ASSERT_EQ(2u, l.listCount);
            EXPECT_STREQ("b.idx", l.list[1]);
        }
        if (c.id == rymsg::CachePullAux) {
            EXPECT_EQ(77u, r->as<FSICachePullReqAux>().auxId);
        }
    }
    EXPECT_TRUE(capture.contains("(filter, code 3)"));
}

TEST_F(Pull, RefusedOrWrongAcknowledgment) {
    unsigned long status = 0;
    peer.onRequest([](PeerSession& s, const Received&) { IndexCachePeer::ack(s, 5); });
    EXPECT_EQ(-1, cache()->pull(target.c_str(), 2, 11, 5, 9, 0, nullptr, &status));
    EXPECT_EQ(5u, status);
    EXPECT_TRUE(capture.contains("(index, code 5)"));
    peer.onRequest([](PeerSession& s, const Received&) { s.sendXml(0x30FFFE1C, "<other/>"); });
    EXPECT_EQ(-1, cache()->pull(target.c_str(), 2, 11, 5, 9, 0, nullptr, &status));
    EXPECT_EQ((unsigned long)-1, status);
}

TEST_F(Pull, WaysATransferEnds) {
    struct Case {
        const char* what;
        std::function<void(PeerSession&)> script;
        int expected;
        bool statusSet;   // the status word holds a file error afterwards
    };
    const Case cases[] = {
        {"zero-length data goes on",
         [](PeerSession& s) {
             IndexCachePeer::create(s, "f");
             IndexCachePeer::data(s, "");
             IndexCachePeer::data(s, "ab");
             IndexCachePeer::close(s, 2);
         },
         0, false},
        {"data before create", [](PeerSession& s) { IndexCachePeer::data(s, "ab"); }, -1, true},
        {"close flagged as failed",
         [](PeerSession& s) {
             IndexCachePeer::create(s, "f");
             IndexCachePeer::close(s, 4);
         },
         -1, false},
        {"disconnect between files",
         [](PeerSession& s) {
             IndexCachePeer::sendFile(s, "f", "x", false);
             s.requestDisconnect();
         },
         -1, false},
        {"abort in a file",
         [](PeerSession& s) {
             IndexCachePeer::create(s, "f");
             s.abort();
         },
         -1, false},
        {"a folder", [](PeerSession& s) { IndexCachePeer::create(s, "sub", 1); }, -1, false},
        {"create while a file is open",
         [](PeerSession& s) {
             IndexCachePeer::create(s, "f");
             IndexCachePeer::create(s, "g");
         },
         -1, false},
        {"data longer than its record",
         [](PeerSession& s) {
             IndexCachePeer::create(s, "f");
             IndexCachePeer::overlongData(s, 4096);
         },
         -1, false},
        {"an unknown message",
         [](PeerSession& s) {
             FSIIsInCacheRep r;
             s.send(rymsg::CacheIsInCacheReply, r);
         },
         -1, false},
    };
    for (const Case& c : cases) {
        unsigned long status = 0;
        EXPECT_EQ(c.expected, pullWith(c.script, &status)) << c.what;
        EXPECT_EQ(c.statusSet, status != 0) << c.what;
        if (c.expected == 0) {
            EXPECT_EQ("ab", idxtest::readFile(target + "/f"));
        }
    }
    EXPECT_TRUE(capture.contains("received DISCONNECT"));
    EXPECT_TRUE(capture.contains("received ABORT"));
    EXPECT_TRUE(capture.contains("internal error (directory)"));
}

// A file takes its name only once its close says it is whole: a pull that fails part-way leaves
// the file that was there as it was, and nothing of its own beside it.
TEST_F(Pull, AFailedPullLeavesTheEarlierFileWhole) {
    const std::string index = target + "/Index.dat";
    idxtest::writeFile(index, "good");
    using Script = std::function<void(PeerSession&)>;
    const std::pair<const char*, Script> failures[] = {
        {"close flagged as failed",
         [](PeerSession& s) {
             IndexCachePeer::create(s, "D:\\idx\\Index.dat");
             IndexCachePeer::data(s, "half");
             IndexCachePeer::close(s, 4);
         }},
        {"disconnect in the file",
         [](PeerSession& s) {
             IndexCachePeer::create(s, "D:\\idx\\Index.dat");
             IndexCachePeer::data(s, "half");
             s.requestDisconnect();
         }},
        {"abort in the file",
         [](PeerSession& s) {
             IndexCachePeer::create(s, "D:\\idx\\Index.dat");
             IndexCachePeer::data(s, "half");
             s.abort();
         }},
    };
    for (const auto& [what, script] : failures) {
        EXPECT_EQ(-1, pullWith(script)) << what;
        EXPECT_EQ("good", idxtest::readFile(index)) << what;
        EXPECT_EQ((std::vector<std::string>{"Index.dat"}), filesUnder(target)) << what;
    }
    EXPECT_EQ(0, pullWith([](PeerSession& s) { IndexCachePeer::sendFile(s, "D:\\idx\\Index.dat", "new", true); }));
    EXPECT_EQ("new", idxtest::readFile(index));
    EXPECT_EQ((std::vector<std::string>{"Index.dat"}), filesUnder(target));
}

// A table's data and index files are one generation: a pull that fails after the data file
// arrived whole places neither, so the folder keeps the earlier pull's pair (an index is tied
// to its data file only by a change counter that two tables made alike share).
TEST_F(Pull, APullCutAtItsSecondFileKeepsTheEarlierPair) {
    idxtest::writeFile(target + "/tab.dat", "earlier data");
    idxtest::writeFile(target + "/tab.idx", "earlier index");
    const std::string remade(6000, 'n');
    EXPECT_EQ(-1, pullWith([&](PeerSession& s) {
        IndexCachePeer::sendFile(s, "D:\\idx\\tab.dat", remade, false);
        IndexCachePeer::create(s, "D:\\idx\\tab.idx");
        IndexCachePeer::data(s, "half");
        s.abort();
    }));
    EXPECT_EQ("earlier data", idxtest::readFile(target + "/tab.dat"));
    EXPECT_EQ("earlier index", idxtest::readFile(target + "/tab.idx"));
    EXPECT_EQ((std::vector<std::string>{"tab.dat", "tab.idx"}), filesUnder(target));
    EXPECT_EQ(0, pullWith([&](PeerSession& s) {
        IndexCachePeer::sendFile(s, "D:\\idx\\tab.dat", remade, false);
        IndexCachePeer::sendFile(s, "D:\\idx\\tab.idx", "new index", true);
    }));
    EXPECT_EQ(remade, idxtest::readFile(target + "/tab.dat"));
    EXPECT_EQ("new index", idxtest::readFile(target + "/tab.idx"));
}

// A data file pulled without its index (the pull asked for it alone, or the media server has
// no index beside it) is of another generation than the index the folder holds: that index goes,
// so the engine makes it again from the new data file rather than trusting it.
TEST_F(Pull, ADataFilePulledAloneTakesTheOldIndexAway) {
    idxtest::writeFile(target + "/tab.dat", "earlier data");
    idxtest::writeFile(target + "/tab.idx", "earlier index");
    idxtest::writeFile(target + "/other.idx", "index of a table not pulled");
    EXPECT_EQ(0, pullWith([](PeerSession& s) { IndexCachePeer::sendFile(s, "D:\\idx\\tab.dat", "remade", true); }));
    EXPECT_EQ("remade", idxtest::readFile(target + "/tab.dat"));
    EXPECT_EQ((std::vector<std::string>{"other.idx", "tab.dat"}), filesUnder(target));
}

// The files of a pull wait for the last one to take their names: waiting costs no descriptor
// per file, so a pull of more files than the process may hold open still arrives whole.
TEST_F(Pull, APullOfMoreFilesThanOpenDescriptorsArrivesWhole) {
    const int files = 300;
    peer.onRequest([](PeerSession& s, const Received&) {
        IndexCachePeer::ack(s, 0);
        for (int i = 0; i < files; ++i)
            IndexCachePeer::sendFile(s, "D:\\idx\\t" + std::to_string(i) + ".dat", "x", i + 1 == files);
    });
    const std::string folder = target;
    EXPECT_EQ(0, idxtest::runInChild([this, folder] {
        int open = 0;
        for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++open;
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = rlim_t(open + 64);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        return cache()->pull(folder.c_str(), 2, 11, 5, 9, 0, nullptr, nullptr) == 0 ? 0 : 1;
    }));
    EXPECT_EQ(size_t(files), filesUnder(target).size());
}

// A pull process killed inside a file leaves its private file; the next pull into the folder
// removes what processes that have ended left there, so nothing but the pulled file stays.
TEST_F(Pull, PullsKilledMidFileLeaveNothingAfterTheNextPull) {
    // The peer's handler is held until the puller is dead, and says when it is through with the
    // release pipe, so the pipes are closed only once no handler may read them.
    int release[2], through[2];
    ASSERT_EQ(0, ::pipe(release));
    ASSERT_EQ(0, ::pipe(through));
    peer.onRequest([release, through](PeerSession& s, const Received&) {
        IndexCachePeer::ack(s, 0);
        IndexCachePeer::create(s, "D:\\idx\\Index.dat");
        for (int i = 0; i < 16; ++i) IndexCachePeer::data(s, std::string(2048, 'k'));
        struct pollfd wait = {release[0], POLLIN, 0};
        char c;
        if (::poll(&wait, 1, 30000) == 1 && ::read(release[0], &c, 1) != 1) {
        }
        if (::write(through[1], "x", 1) != 1) {
        }
    });
    const std::string folder = target;
    for (int round = 0; round < 3; ++round) {
        int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_MODIFY), 0);
        ASSERT_TRUE(server.waitAtRest());
        fflush(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
            cache()->pull(folder.c_str(), 2, 11, 5, 9, 0, nullptr, nullptr);
            _exit(0);
        }
        struct pollfd written = {watch, POLLIN, 0};
        EXPECT_EQ(1, ::poll(&written, 1, 30000)) << "the puller wrote into its file";
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(watch);
        ASSERT_EQ(1, ::write(release[1], "x", 1));
        struct pollfd done = {through[0], POLLIN, 0};
        char c;
        ASSERT_EQ(1, ::poll(&done, 1, 30000)) << "the peer's handler let go of the release pipe";
        ASSERT_EQ(1, ::read(through[0], &c, 1));
    }
    EXPECT_EQ(1u, filesUnder(target).size()) << "each pull removed what the killed ones before it left";
    EXPECT_EQ(0, pullWith([](PeerSession& s) { IndexCachePeer::sendFile(s, "D:\\idx\\Index.dat", "whole", true); }));
    EXPECT_EQ((std::vector<std::string>{"Index.dat"}), filesUnder(target));
    for (int fd : {release[0], release[1], through[0], through[1]}) ::close(fd);
}

// Two sender paths of one last name would land on one file: the pull fails instead of letting
// the second overwrite the first. The names are remembered per pull only.
TEST_F(Pull, TwoSendersOfOneNameFailThePull) {
    EXPECT_EQ(-1, pullWith([](PeerSession& s) {
        IndexCachePeer::sendFile(s, "a\\Index.dat", "first", false);
        IndexCachePeer::sendFile(s, "b\\Index.dat", "second", true);
    }));
    EXPECT_TRUE(capture.contains("pulled twice"));
    EXPECT_EQ((std::vector<std::string>{}), filesUnder(target)) << "a failed pull places none of its files";
    EXPECT_EQ(0, pullWith([](PeerSession& s) { IndexCachePeer::sendFile(s, "b\\Index.dat", "second", true); }));
    EXPECT_EQ("second", idxtest::readFile(target + "/Index.dat"));
}

TEST_F(Pull, SenderNamesStayInTheTarget) {
    struct Case {
        const char* sender;
        const char* lands;   // null: the pull fails
    } const cases[] = {
        {"x\\../../evil", nullptr}, {"x\\/abs/evil", nullptr}, {"x\\a/../../evil", nullptr},
        {"..", nullptr},           {"x\\", nullptr},          {"", nullptr},
        {"x\\./evil", nullptr},    {"../evil", "evil"},       {"/r/s/t.idx", "t.idx"},
    };
    for (const Case& c : cases) {
        std::string sender = c.sender;
        EXPECT_EQ(c.lands ? 0 : -1,
                  pullWith([sender](PeerSession& s) { IndexCachePeer::sendFile(s, sender, "payload", true); }))
            << c.sender;
    }
    EXPECT_EQ((std::vector<std::string>{"target/evil", "target/t.idx"}), filesUnder(dir.path() + "/watch"));
    EXPECT_TRUE(capture.contains("refused file name"));
}

TEST_F(Pull, ALinkInTheTargetIsNotFollowedAtAnyComponent) {
    std::string outside = dir.path() + "/watch/outside";
    idxtest::writeFile(outside, "keep");
    fs::create_symlink(outside, target + "/f");
    EXPECT_EQ(-1, pullWith([](PeerSession& s) { IndexCachePeer::sendFile(s, "f", "over", true); }));
    EXPECT_EQ("keep", idxtest::readFile(outside));

    // A folder link inside the target: "x\\sub/evil" must not land in the folder it points to.
    std::string outsideFolder = dir.path() + "/watch/outsideFolder";
    fs::create_directories(outsideFolder);
    fs::create_directory_symlink(outsideFolder, target + "/sub");
    EXPECT_EQ(-1, pullWith([](PeerSession& s) { IndexCachePeer::sendFile(s, "x\\sub/evil", "over", true); }));
    EXPECT_FALSE(fs::exists(outsideFolder + "/evil"));
    EXPECT_TRUE(capture.contains("Refused 'sub'"));

    // A name with a folder of its own that is a real folder is fine.
    fs::create_directories(target + "/b");
    EXPECT_EQ(0, pullWith([](PeerSession& s) { IndexCachePeer::sendFile(s, "a\\b/c", "fine", true); }));
    EXPECT_EQ("fine", idxtest::readFile(target + "/b/c"));
}

TEST(ParsePath, LocalPathOfASenderPath) {
    struct Case {
        const char* target;
        const char* sender;
        const char* path;
    } const cases[] = {
        {"/cache/x", "D:\\idx\\a\\Index.dat", "/cache/x/Index.dat"},
        {"/cache/x/", "/r/s/t.idx", "/cache/x/t.idx"},
        {"", "plain", "plain"},
        {"/cache/x", "a\\b/c", "/cache/x/b/c"},
    };
    RemoteIndexCache unattached("nosuchhost*nosuchclient*1*3", false, 1, "sn7", TCacheTape);
    for (const Case& c : cases) {
        FSICacheCreate create;
        create.path = const_cast<char*>(c.sender);
        std::string path;
        EXPECT_EQ(0, unattached.parsePath(c.target, create, path));
        EXPECT_EQ(c.path, path) << c.sender;
    }
}

} // namespace
} // namespace indexcachetest
