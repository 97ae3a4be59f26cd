/*
 * Gives tests scratch folders, small file helpers and bodies run in a forked child. The helpers
 * that change user or mounts go through runInChild(), so the change ends with the child and the
 * result comes back as an exit status. limitFileSize() instead changes the calling process, which
 * has to put the old limit back itself.
 */
#include "support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <chrono>
#include <csignal>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace idxtest {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& under) {
    std::string base = under + "/idxtest.XXXXXX";
    char* made = mkdtemp(base.data());
    path_ = made ? made : base;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which would end the program from
    // a destructor.
    std::filesystem::remove_all(path_, ec);
}

int runInChild(const std::function<int()>& body) {
    // Output still buffered would be copied into the child, whose own flush would then print it a
    // second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
            rc = 99;
        }
        fflush(nullptr);
        // _exit skips the exit handlers and static destructors inherited from the parent. Only the
        // low 8 bits of rc get through, so a body returning 256 reads as 0.
        _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int repointLinkAsAnotherUser(const std::string& link, const std::string& target) {
    return runInChild([&] {
        const std::string next = link + ".new";
        // The group changes first, since user 65534 would no longer have the right to do it. The
        // rename then replaces the link in one step, with no moment when it is missing.
        return ::setgid(65534) == 0 && ::setuid(65534) == 0 && ::symlink(target.c_str(), next.c_str()) == 0 &&
                       ::rename(next.c_str(), link.c_str()) == 0
                   ? 0
                   : 100 + errno;
    });
}

int runWithoutProc(const std::function<int()>& body) {
    return runInChild([&] {
        // The mounts are made private before /proc is covered, or the new mount could spread to
        // the parent's namespace. The access check confirms that the real /proc is hidden.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || ::access("/proc/self/fd", F_OK) == 0)
            return kNoPrivateMounts;
        return body();
    });
}

std::unique_ptr<TempDir> memoryTempDir() {
    return std::filesystem::is_directory("/dev/shm") ? std::make_unique<TempDir>("/dev/shm") : std::make_unique<TempDir>();
}

pid_t endedPid() {
    pid_t child = ::fork();
    if (child == 0) _exit(0);
    // Until it is reaped the ended child stays a zombie, and its id would still answer as
    // existing.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

bool limitFileSize(uintmax_t bytes, rlimit& was) {
    ::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &was) != 0) return false;
    rlimit tight = was;
    // Only the soft limit is lowered, so the process can raise it again without privilege.
    tight.rlim_cur = bytes;
    return ::setrlimit(RLIMIT_FSIZE, &tight) == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    // When the folder cannot be opened, ec is set and the iterator equals the end, so the loop
    // does not run.
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

pid_t threadId() { return pid_t(::syscall(SYS_gettid)); }

bool waitBlockedInKernel(pid_t tid, int realSec) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    // The deadline uses the steady clock, so a test's fast clock or a step of the system clock
    // does not move it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(realSec);
    while (std::chrono::steady_clock::now() < until) {
        // "tid (comm) S ...": the state follows the last ')' (a name may hold one).
        const std::string text = readFile(stat);
        // In "12 (a) b) S 1" the last ')' is the one before " S", and the state stands two
        // characters after it.
        const size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return true;
        std::this_thread::yield();
    }
    return false;
}

} // namespace idxtest
