/*
 * Starts a program with fork and execv, either detached or joined to the parent by a socket pair,
 * and later collects its exit status. A successful fork sets spawnedFlag, which blocks a second
 * spawn until wait has cleared it and closed the channels. The child reports its own set-up
 * failures through two reserved exit codes, which wait turns back into messages. sockRecv stands
 * apart from the class and works on any socket the caller passes.
 */
#include "idxport/ZBChildProcess.h"

#include "base/OzFdset.h"
#include "log/EvEvent.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Limits how many times in a row sockRecv repeats a call that signals interrupt.
const int kMaxInterrupted = 10000;

// In the child (async-signal-safe calls only): every descriptor from 3 up is closed.
void closeFrom3() {
    // One system call closes the whole range; the loop below runs only when that call fails, as on
    // a kernel that lacks it.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
    for (int fd = static_cast<int>(::sysconf(_SC_OPEN_MAX)) - 1; fd >= 3; --fd) ::close(fd);
}

// In the child: target becomes fd; a descriptor that is the target already keeps it, and loses
// its close-on-exec flag. False when that fails.
bool becomeStream(int fd, int target) {
    // dup2 onto the same number does nothing and would leave the close-on-exec flag set, so execv
    // would close the stream.
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

void closeBoth(int fds[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace

ZBChildProcess::ZBChildProcess() : spawnedFlag(0), childPid(0) {
    std::snprintf(failureText, sizeof failureText, "%s", "unknown failure");
}

ZBChildProcess::~ZBChildProcess() {
    close();
    errorFile.close();
}

// Returns -1 in every case, so that a caller can record the failure and return in one statement.
int ZBChildProcess::fail(int error, const char* text) {
    lastError = error;
    std::snprintf(failureText, sizeof failureText, "%s", text);
    return -1;
}

int ZBChildProcess::spawnDisconnected(const char* path, char* const* argv) {
    if (spawnedFlag) {
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    // With the signal ignored, writing to a child that has gone fails with an error instead of
    // ending this process. The setting holds for the whole process, and the child keeps it through
    // execv.
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return fail(errno, "signal failed");
    pid_t pid = ::fork();
    if (pid < 0) return fail(errno, "fork failed");
    if (pid == 0) {
        closeFrom3();
        ::execv(path, argv);
        ::_exit(kExitExecFailed);
    }
    childPid = pid;
    spawnedFlag = 1;
    return 0;
}

int ZBChildProcess::spawnConnected(const char* path, char* const* argv, bool captureErrors, bool separateErrors) {
    if (spawnedFlag) {
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return fail(errno, "signal failed");
    // The channel is a socket pair, which carries data both ways (a pipe carries it one way).
    // [0] is the parent's end, [1] the child's; neither leaks into other programs.
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return fail(errno, "pipe failed");
    int errPipe[2] = {-1, -1};
    const bool separate = captureErrors && separateErrors;
    if (separate && ::pipe2(errPipe, O_CLOEXEC) != 0) {
        // errno is saved first, because closing the descriptors may change it.
        int err = errno;
        closeBoth(channel);
        return fail(err, "stderr pipe failed");
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        closeBoth(channel);
        if (separate) closeBoth(errPipe);
        return fail(err, "fork failed");
    }
    if (pid == 0) {
        // One end of the pair serves as both standard input and standard output. _exit is used so
        // that the child does not run the parent's exit handlers or flush its copied output
        // buffers.
        if (!becomeStream(channel[1], 0) || !becomeStream(channel[1], 1)) ::_exit(kExitDupFailed);
        // Without the separate pipe, standard error goes into the same channel as standard output,
        // and the parent reads the two mixed.
        if (captureErrors && !becomeStream(separate ? errPipe[1] : channel[1], 2)) ::_exit(kExitDupFailed);
        closeFrom3();
        ::execv(path, argv);
        ::_exit(kExitExecFailed);
    }
    ::close(channel[1]);
    // If the parent kept this write end, reading the error pipe would not reach its end after the
    // child exits.
    if (separate) ::close(errPipe[1]);
    childPid = pid;
    spawnedFlag = 1;
    // The child already runs here and spawnedFlag is set, so after a failure in this step wait can
    // still collect it.
    int rc = setHandles(channel[0], channel[0], sfOpenReadWrite);
    if (rc < 0) return rc;
    if (separate) {
        rc = errorFile.setHandles(errPipe[0], errPipe[0], sfOpenReadWrite);
        if (rc < 0) return rc;
    }
    return 0;
}

int ZBChildProcess::wait() {
    if (!spawnedFlag) return fail(ZBFILE_ERR_MISUSE, "nothing spawned");
    int status = 0;
    pid_t waited;
    // A signal for something else must not make us lose the child.
    while ((waited = ::waitpid(childPid, &status, 0)) < 0 && errno == EINTR) {
    }
    int result = -1;
    if (waited != childPid) {
        fail(errno, "waitpid failed");
    } else {
        // The low seven bits hold the signal that ended the child, or 0 after a normal exit, and
        // the next byte holds the exit code. A status of 0x0300 is exit code 3; 0x8B is signal 11
        // with a core file.
        int low = status & 0x7F;
        if (low != 0 && low != 0x7F) {
            std::snprintf(failureText, sizeof failureText, "child died after receiving signal %d%s", low,
                          (status & 0x80) ? " (core file generated)" : "");
        } else if ((status & 0xFF) == 0x7F) {
            std::snprintf(failureText, sizeof failureText, "child stopped with signal %d", (status >> 8) & 0xFF);
        } else if (low != 0) {
            std::snprintf(failureText, sizeof failureText, "%s", "unknown error in child");
        } else {
            int code = (status >> 8) & 0xFF;
            // The codes 77 and 79 are read as set-up failures, so a program started this way
            // should not use them for results of its own.
            if (code == kExitDupFailed) fail(ZBFILE_ERR_MISUSE, "dup failed");
            else if (code == kExitExecFailed) fail(ZBFILE_ERR_MISUSE, "exec failed");
            else if (code != 0) fail(code, "child exited with error");
            else result = 0;
        }
    }
    // The object can spawn again from here, even after a failed waitpid. Output not read before
    // this point is lost with the channels.
    spawnedFlag = 0;
    close();
    errorFile.close();
    return result;
}

int sockRecv(int socket, char* buffer, int length, int flags, unsigned int timeoutSeconds) {
    EvEvent log;
    if (timeoutSeconds != 0) {
        int ready = -1;
        int round = 0;
        for (; round < kMaxInterrupted; ++round) {
            // select overwrites the set it is given, so it is built anew for each round.
            OzFdset set;
            set.zero();
            COzError err = set.set(socket);
            if (err.IsError()) {
                log.debug("sockRecv: set fd failed, error=%s", err.AsString().c_str());
                return -1;
            }
            // The whole time-out again after each interruption.
            struct timeval timeout = {static_cast<time_t>(timeoutSeconds), 0};
            ready = OzSelect(&set, nullptr, nullptr, &timeout);
            if (ready >= 0) break;
            if (errno != EINTR) {
                log.debug("sockRecv: select failed, errno %d", errno);
                return -1;
            }
        }
        if (round == kMaxInterrupted) {
            log.debug("sockRecv: too many interrupted selects\n");
            return -1;
        }
        if (ready == 0) return -2;
    }
    int received = 0;
    // The time-out covers only the first data; from here on each recv waits as the socket and the
    // flags have it.
    while (received < length) {
        ssize_t n = -1;
        int interrupted = 0;
        while ((n = ::recv(socket, buffer + received, static_cast<size_t>(length - received), flags)) < 0 &&
               errno == EINTR) {
            if (++interrupted >= kMaxInterrupted) {
                log.debug("sockRecv: too many interrupted recvs\n");
                return -1;
            }
        }
        // An error after some data returns the count so far, so a short count alone does not prove
        // that the peer closed.
        if (n < 0) return received ? received : -1;
        if (n == 0) break;
        received += static_cast<int>(n);
    }
    return received;
}
