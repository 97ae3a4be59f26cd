// Creates of logged tables in one folder by other processes: a create holds only its own table's
// steps, so a create stuck or killed in them keeps no other table of the folder waiting.
#include "LogTables.h"

#include "isam/EngineTesting.h"

#include <chrono>
#include <csignal>
#include <sys/wait.h>

namespace {

class CreateLock : public TranLogFixture {
protected:
    int create(const std::string& name) {
        Probe<FixedTable> t;
        if (t.initialize(dir.file(name).c_str()) != 0 || t.create() != 0 || !t.getOpenFlag()) return 1;
        return t.close(true);
    }
    // Milliseconds the call took.
    static long timed(const std::function<void()>& body) {
        auto started = std::chrono::steady_clock::now();
        body();
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    }
};

} // namespace

TEST_F(CreateLock, AStuckOrKilledCreateKeepsNoOtherTableOfItsFolderWaiting) {
    // A child stops in the create of "stuck", after its Create line and before its naming.
    int reached[2];
    ASSERT_EQ(0, pipe(reached));
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        ::close(reached[0]);
        isam::testOnStep([&](const char* step) {
            if (std::string(step) != "create-name") return;
            if (::write(reached[1], "s", 1) != 1) _exit(2);
            pause();
        });
        _exit(create("stuck"));
    }
    ASSERT_GT(child, 0);
    ::close(reached[1]);
    const int fd = reached[0];
    char got = 0;
    ASSERT_EQ(1, ::read(fd, &got, 1)) << "the child reached its naming";
    ::close(fd);

    // Well under the wait for a stuck holder of the same table.
    int code = -1;
    const long besideStuck = timed([&] { code = create("other"); });
    EXPECT_EQ(0, code);
    EXPECT_LT(besideStuck, 5000) << "ms: waited for another table's create";
    ::kill(child, SIGKILL);
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    const long afterDeath = timed([&] { code = create("stuck"); });
    EXPECT_EQ(0, code);
    EXPECT_LT(afterDeath, 5000) << "ms: waited for a dead holder";
    EXPECT_TRUE(exists("other.dat") && exists("stuck.dat"));
}
