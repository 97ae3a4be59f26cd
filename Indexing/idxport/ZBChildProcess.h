// A program started as a child process: detached (it keeps the caller's standard streams) or
// connected, its standard input and output being one two-way channel that this object reads
// and writes through its ZBFile operations, optionally with a separate channel for its
// standard error. And sockRecv, an exact-length receive with a time-out for the first data.
#pragma once

#include "idxport/ZBFile.h"

class ZBChildProcess : public ZBFile {
public:
    // Exit codes of the child when it cannot set itself up: a descriptor could not be
    // duplicated onto a standard stream, or the program could not be executed.
    static const int kExitDupFailed = 77;
    static const int kExitExecFailed = 79;

    ZBChildProcess();
    ~ZBChildProcess() override; // closes this side of the channels; the child goes on

    // path: the program file (no search); argv: its arguments ending with a null pointer.
    int spawnDisconnected(const char* path, char* const* argv);
    int spawnConnected(const char* path, char* const* argv, bool captureErrors, bool separateErrors);
    // 0 when the child exited with code 0, else -1 with the failure text (and last error).
    int wait();
    const char* getFailureMessage() const { return failureText; }
    // The parent's end of the separate standard-error channel (open only when one was made).
    ZBFile& errors() { return errorFile; }
    int getChildPid() const { return childPid; }

private:
    int fail(int error, const char* text);

    int spawnedFlag;
    ZBFile errorFile;
    char failureText[1024];
    int childPid;
};

// Receives length bytes: the bytes received (fewer only when the peer closed), -1 on failure,
// -2 when nothing became readable within timeoutSeconds (0: no wait for the first data).
int sockRecv(int socket, char* buffer, int length, int flags, unsigned int timeoutSeconds);
