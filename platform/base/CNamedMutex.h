// A mutex named across the processes of a machine: an open-file-description lock on a file
// named after the mutex in the run folder ("Base"/"sRunDirectory", else the temporary folder
// "Base"/"sTempDirectory", else "/tmp"). Two objects of one name exclude each other whether
// they live in one process or in two; a process that dies drops its hold with its descriptors.
//
// The name becomes a file name: every character other than letters, digits, '-', '_' and '.'
// is replaced by '_', and a leading '.' too, so a name never leaves the run folder. The file
// is made owner-only and opened without following a link.
//
// Error codes (getErrorCode): 0 none; -2 the lock is held elsewhere (after a lock that timed
// out); -1 the lock file could not be opened or locked (getErrorText says why).
#pragma once

#include <string>

class COzError;

class CNamedMutex {
public:
    static constexpr int kHeldElsewhere = -2;
    static constexpr int kFailed = -1;

    // Opens the lock file at once; a failure shows in getErrorCode (and in `error` when given).
    explicit CNamedMutex(const char* name, COzError* error = nullptr);
    ~CNamedMutex(); // gives the lock back when still held
    CNamedMutex(const CNamedMutex&) = delete;
    CNamedMutex& operator=(const CNamedMutex&) = delete;

    // Tries for at most the milliseconds (platform clock); true when held. A lock already held
    // by this object is taken again at once.
    bool lock(unsigned long milliseconds);
    void unlock();
    bool isHeld() const { return held_; }

    int getErrorCode() const { return errorCode_; }
    const std::string& getErrorText() const { return errorText_; }
    const std::string& path() const { return path_; }

    // The folder the lock files live in.
    static std::string runFolder();

private:
    void setError(int code, const std::string& text);

    std::string path_;
    int fd_ = -1;
    bool held_ = false;
    int errorCode_ = 0;
    std::string errorText_;
};
