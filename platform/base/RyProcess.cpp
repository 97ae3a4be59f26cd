/*
 * Starts a child with fork and execv, then collects its end with waitpid. The string form of
 * StartProcess splits its line into words and passes them to the vector form, which resolves the
 * path, forks and learns over a pipe whether the exec worked. A good start sets childPid_ and
 * running_, and WaitForProcessToEnd clears running_ once waitpid gives a final answer. One object
 * therefore follows one child at a time, and each start needs its wait before the next. Failures
 * return false with a text, which is dropped when errorText is null.
 */
#include "base/RyProcess.h"

#include "base/RyClock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void setError(std::string* errorText, const std::string& text) {
    if (errorText) *errorText = text;
}

// The regular-file test matters because a directory usually passes X_OK too and would otherwise
// end the PATH search.
bool isExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a slash, else the first match in PATH.
std::string resolveProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* pathVar = std::getenv("PATH");
    std::string dirs = pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The bound is inclusive so that an empty last entry counts as the current directory: "/bin:"
    // gives /bin first, then start is 5, equal to the size, and "./program" is tried.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (isExecutableFile(candidate)) return candidate;
        start = end + 1;
    }
    // Nothing matched: execv gets the bare name, and its errno comes back to the caller through
    // the pipe.
    return program;
}

// Marks every descriptor from 3 up close-on-exec (only async-signal-safe calls: runs after fork).
void closeOnExecFrom3() {
    // The flag marks the descriptors instead of closing them, so the child can still write to the
    // report pipe if execv fails. The loop below serves kernels that refuse the call or the flag.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

} // namespace

// Quotes toggle inside a word without ending it: a "b c"d "" gives three words, a, b cd and an
// empty one. A quote left open runs to the end of the line.
std::vector<std::string> RyProcess::SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : commandLine) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true; // "" is an empty word
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

bool RyProcess::StartProcess(const char* program, const char* commandLine, std::string* errorText, int flags) {
    return StartProcess(program, SplitCommandLine(commandLine ? commandLine : ""), errorText, flags);
}

bool RyProcess::StartProcess(const char* program, const std::vector<std::string>& args, std::string* errorText,
                             int) {
    if (!program || !*program) {
        setError(errorText, "no program to start");
        return false;
    }
    if (running_) {
        setError(errorText, "a process was started already and not waited for");
        return false;
    }
    std::string path = resolveProgram(program);
    // Everything the child needs is made before the fork: the child only execs.
    std::vector<std::string> argStore = args.empty() ? std::vector<std::string>{program} : args;
    std::vector<char*> argv;
    // argv points into argStore's strings, so argStore must stay unchanged until the fork has
    // copied both.
    for (std::string& a : argStore) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // The exec failure comes back over a pipe that a successful exec closes.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        setError(errorText, std::string("pipe failed: ") + strerror(errno));
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        setError(errorText, std::string("fork failed: ") + strerror(err));
        return false;
    }
    if (pid == 0) {
        ::close(report[0]);
        closeOnExecFrom3();
        ::execv(path.c_str(), argv.data());
        // Reached only when execv failed. errno is saved before write can change it, and _exit
        // skips the exit handlers and stdio buffers inherited from the parent.
        int err = errno;
        ssize_t ignored = ::write(report[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int childErr = 0;
    ssize_t n;
    // Blocks until the exec closes the child's write end (0 bytes) or the child sends its errno.
    // The parent's own write end has to be closed before this, or end of file would never come.
    while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        int status;
        // The failed child is reaped here so that no zombie stays; running_ is still false, so the
        // object can start another program.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        setError(errorText, "cannot execute '" + path + "': " + strerror(childErr));
        return false;
    }
    childPid_ = pid;
    running_ = true;
    return true;
}

bool RyProcess::WaitForProcessToEnd(int* exitCode, std::string* errorText, int timeout) {
    if (!running_) {
        setError(errorText, "no process was started");
        return false;
    }
    int status = 0;
    pid_t done;
    if (timeout < 0) {
        while ((done = ::waitpid(childPid_, &status, 0)) < 0 && errno == EINTR) {
        }
    } else {
        const int64_t deadline = ryclock::nowMs() + timeout;
        // WNOHANG returns 0 while the child runs. With a time-out of 50 the looks come at about 0,
        // 20, 40 and 50 ms, and a time-out of 0 looks once.
        for (;;) {
            done = ::waitpid(childPid_, &status, WNOHANG);
            if (done != 0 && !(done < 0 && errno == EINTR)) break;
            int64_t left = deadline - ryclock::nowMs();
            if (left <= 0) {
                setError(errorText, "process " + std::to_string(childPid_) + " still running after " +
                                        std::to_string(timeout) + " ms");
                // running_ stays true, so the caller can wait again for the same child.
                return false;
            }
            ryclock::sleepMs(left < 20 ? left : 20);
        }
    }
    running_ = false;
    if (done < 0) {
        setError(errorText, std::string("waitpid failed: ") + strerror(errno));
        return false;
    }
    if (WIFSIGNALED(status)) {
        setError(errorText, "process ended by signal " + std::to_string(WTERMSIG(status)));
        return false;
    }
    // Only the low 8 bits of the child's exit value arrive: exit(256) reads as 0.
    if (exitCode) *exitCode = WEXITSTATUS(status);
    return true;
}
