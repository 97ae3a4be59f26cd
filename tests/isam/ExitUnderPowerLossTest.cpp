// A program that ends while a table is still open under power-loss mode, as a test that stopped at
// a failed check inside a cut leaves it: the engine's instance closes the table from its own
// static destructor at exit, and that close passes through the storage-fault hook. The hook's
// state must still be there then; the program ends with the status it chose.
#include "IsamFixture.h"

#include "base/StorageFaults.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

using namespace isamtest;

TEST(IsamExitUnderPowerLoss, AProgramEndingWithATableOpenExitsWithItsOwnStatus) {
    startEngine();
    auto dir = memoryTempDir();
    TableDef t(Kind::Fixed, dir->file("left-open"), false);
    COUNT d = t.create();
    ASSERT_GE(d, 0);
    ASSERT_EQ(0, CLRFIL(d));
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        storagefaults::startPowerLoss(1, 0); // the files opened from here on are watched
        COUNT w = t.open();
        FixedRec r = fixedRecord(1, 1, "left open");
        if (w < 0 || ADDREC(w, &r) != 0) _exit(3);
        std::exit(7); // static destructors run, the instance's among them
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(7, WEXITSTATUS(status));
}
