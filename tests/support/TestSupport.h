// Fixtures shared by the tests: temporary folders and forked children.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace idxtest {

// A fresh folder under the build's temporary area, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    // Under a given folder, e.g. a memory-backed one where syncs cost nothing.
    explicit TempDir(const std::string& under);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path()/name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A temporary folder in memory where there is one (/dev/shm), where syncs cost nothing: for
// tests that sync often and check what a process sees, not what a power cut leaves.
std::unique_ptr<TempDir> memoryTempDir();

// Runs body in a forked child and returns its exit status (the body's result), or -1 when
// the child died by a signal. Lets a test own process-wide state (first live object, ...).
int runInChild(const std::function<int()>& body);
// The same in a child of its own mount namespace with an empty memory file system over /proc,
// as on a system where /proc is not mounted; kNoPrivateMounts where no such child can be made
// (no right to mount).
constexpr int kNoPrivateMounts = 97;
int runWithoutProc(const std::function<int()>& body);
// As user and group 65534 (needs root): points the link `link` at `target`, by a new link
// renamed over it, as another user may do to a link of theirs in a shared sticky folder. 0, or
// the failing errno plus 100.
int repointLinkAsAnotherUser(const std::string& link, const std::string& target);
// The thread checker cannot follow a child that starts threads after a fork of a process with
// threads, and the address checker's allocator keeps locks no fork makes safe: a child forked
// while another thread allocates waits on them for ever once it starts a thread. A body that
// starts any is passed over under either.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kForkedChildMayStartThreads = false;
#else
constexpr bool kForkedChildMayStartThreads = true;
#endif
// The id of a process that has ended and been reaped (a child's).
pid_t endedPid();

// A full disk as this process sees it: no file may grow past `bytes`, a write that would is refused
// (or taken in part) rather than the process signalled (SIGXFSZ stays ignored). The limit before
// is kept in `was` for putting back; false where it could not be set.
bool limitFileSize(uintmax_t bytes, rlimit& was);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// The names in a folder ("." and ".." left out), sorted; empty when it cannot be read.
std::vector<std::string> listFolder(const std::string& path);

// The calling thread's kernel id.
pid_t threadId();
// Waits (real time, up to `realSec`) until thread `tid` of this process sleeps in the kernel (a
// blocked receive, send or poll); false when it never did.
bool waitBlockedInKernel(pid_t tid, int realSec = 60);

} // namespace idxtest
