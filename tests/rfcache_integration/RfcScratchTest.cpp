// The archive a compressed upload sends is made beside its file under a private name: what a
// process killed mid-upload left there goes at the next upload in that folder, and nothing else
// does (a user's file of a like name, a live process's archive in the making).
#include "RfcFixture.h"

#include <csignal>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace rfctest;
using Fault = sim::RemoteFileCacheServer::Fault;

namespace {

// A forked uploader: waits for go(), then uploads its file compressed with a client of its
// own and ends with the upload's result.
class ForkedUpload {
public:
    explicit ForkedUpload(const std::function<int()>& upload) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            char go = 0;
            if (::read(fds[0], &go, 1) != 1) _exit(3);
            _exit(upload());
        }
        ::close(fds[0]);
        goFd_ = fds[1];
    }
    ~ForkedUpload() {
        if (goFd_ >= 0) ::close(goFd_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            end();
        }
    }
    bool started() const { return pid_ > 0 && goFd_ >= 0; }
    void go() { (void)!::write(goFd_, "g", 1); }
    void kill() { ::kill(pid_, SIGKILL); }
    // The child's exit status, or -1 when a signal ended it.
    int end() {
        int status = 0;
        reaped_ = ::waitpid(pid_, &status, 0) == pid_;
        return reaped_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int goFd_ = -1;
    bool reaped_ = false;
};

class RfcScratch : public RfcTest {
protected:
    void SetUp() override { procedures.answer(App::Tag_GetRFCDetailsReq, details()); }

    // Uploads `name` of the local folder compressed with a client of its own: 0 on success.
    int uploadCompressed(const std::string& name) {
        RyRemoteFileCacheClient client;
        if (initialize(client).IsError()) return 1;
        std::list<std::string> failed;
        return client.UploadFiles({{local.file(name), true, true}}, failed, "").IsError() ? 2 : 0;
    }

    // Waits (bounded) until the service has received `count` upload requests.
    bool uploadsReach(size_t count) {
        for (int64_t until = ryclock::nowMs() + 30000; ryclock::nowMs() < until;) {
            if (server.requests(Indexing::Tag_RFCUploadReq).size() >= count) return true;
            std::this_thread::yield();
        }
        return false;
    }

    // The names in the local folder that are none of `known`.
    std::set<std::string> othersThan(const std::set<std::string>& known) const {
        std::set<std::string> others;
        for (const std::string& name : idxtest::listFolder(local.path()))
            if (!known.count(name)) others.insert(name);
        return others;
    }
};

TEST_F(RfcScratch, AKilledUploadsArchiveGoesAtTheNextUploadAndNothingElseDoes) {
    idxtest::writeFile(local.file("x.bin"), std::string(100000, 'x'));
    idxtest::writeFile(local.file("y.bin"), std::string(100000, 'y'));
    // A user's files that look like archives in the making, under the older name and the new lead.
    const std::vector<std::string> lookAlikes{".x.bin.rfczip-Ab12Cd", ".~part.notes", ".~part.1-2"};
    for (const std::string& name : lookAlikes) idxtest::writeFile(local.file(name), "the user's own");
    std::set<std::string> users(lookAlikes.begin(), lookAlikes.end());
    users.insert({"x.bin", "y.bin"});
    server.setFault(Indexing::Tag_RFCUploadReq, Fault::Held, "x.bin.rfczip");

    // Both children are forked while no session runs; each waits for its go.
    ASSERT_TRUE(peer.waitAtRest());
    ForkedUpload killed([&] { return uploadCompressed("x.bin"); });
    ForkedUpload live([&] { return uploadCompressed("x.bin"); });
    ASSERT_TRUE(killed.started() && live.started());

    killed.go();
    ASSERT_TRUE(uploadsReach(1)) << "the first child's upload request";
    killed.kill();
    EXPECT_EQ(-1, killed.end());
    const std::set<std::string> leftByKilled = othersThan(users);
    ASSERT_EQ(1u, leftByKilled.size()) << "the killed upload leaves its archive";

    live.go();
    ASSERT_TRUE(uploadsReach(2)) << "the second child's upload request";
    std::set<std::string> known = users;
    known.insert(*leftByKilled.begin());
    const std::set<std::string> liveOnes = othersThan(known);
    ASSERT_EQ(1u, liveOnes.size()) << "the live upload's archive";

    // This process's upload in that folder removes the dead child's archive alone.
    EXPECT_EQ(0, uploadCompressed("y.bin"));
    EXPECT_EQ(liveOnes, othersThan(users));
    for (const std::string& name : lookAlikes) EXPECT_EQ("the user's own", idxtest::readFile(local.file(name))) << name;

    // The live child, let go, finishes and removes its own.
    server.releaseHeld();
    EXPECT_EQ(0, live.end());
    EXPECT_TRUE(othersThan(users).empty());
    EXPECT_EQ(std::string(100000, 'x'), idxtest::readFile(local.file("x.bin")));
}

} // namespace
