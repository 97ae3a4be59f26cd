// A mutex named across the processes of a machine: an open-file-description lock on a file
// named after the mutex in the run folder ("Base"/"sRunDirectory", else the temporary folder
// "Base"/"sTempDirectory", else "/tmp"). Two objects of one name exclude each other whether
// they live in one process or in two; a process that dies drops its hold with its descriptors.
//
// The name becomes a file name: every character other than letters, digits, '-', '_' and '.'
// is replaced by '_', and a leading '.' too, so a name never leaves the run folder. The file
// is made owner-only and opened without following a link. The run folder's path must stay put
// (each name on it, links included, root's or the account's): elsewhere no lock is had.
//
// A lock of one object (kOwnObject: one container of one job, say) is the account's own instead:
// its file, named by the object's name itself (a long name by a 128-bit hash of it), lives in a
// folder of this account in the run folder that nobody else may write to, so unrelated objects
// never share a file and another account never meets ours. The holder that lets go removes the
// file, so files do not pile up; a killed holder's lock drops with its descriptors and its file
// goes with the next holder. The holder tells waiters how long it may hold (announce): a waiter
// gives up only once the holder has held longer than that (or than its own limit, when longer).
// A name taken by another account (a folder, link or file of theirs) is passed over for the first
// of a few names after it that is ours; as such a plant may come and go, two processes of the
// account can end with folders of two names, so each, once its own folder is there, looks at
// every name again and takes the object's lock in each folder of ours it finds, in the order of
// their names, holding all (the later of two processes finds the earlier one's folder, so they
// meet there). A waiter that holds some of them passes on in them what it reads from the holder
// it waits for. Where no folder of ours can be had (a run folder the
// account may not write to, every name taken, a folder that another user could move: a run
// folder, or one above it, shared and not sticky), the lock is not had: lock fails at once with
// kFailed and the reason in getErrorText, and crossProcess() is false. It never covers this
// process alone while another process of the account could hold the object too.
//
// Error codes (getErrorCode): 0 none; -2 the lock is held elsewhere (after a lock that timed
// out); -1 the lock file could not be opened or locked (getErrorText says why).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class COzError;

class CNamedMutex {
public:
    static constexpr int kHeldElsewhere = -2;
    static constexpr int kFailed = -1;
    enum Scope { kMachine, kOwnObject };

    // Opens the lock file at once; a failure shows in getErrorCode (and in `error` when given).
    explicit CNamedMutex(const char* name, COzError* error = nullptr);
    // A lock of one object of this account (see above); its file is opened by lock.
    CNamedMutex(const std::string& objectName, Scope scope);
    ~CNamedMutex(); // gives the lock back when still held
    CNamedMutex(const CNamedMutex&) = delete;
    CNamedMutex& operator=(const CNamedMutex&) = delete;

    // Tries for at most the milliseconds (platform clock); true when held. A lock already held
    // by this object is taken again at once.
    bool lock(unsigned long milliseconds);
    void unlock();
    bool isHeld() const { return held_; }
    // The holder of an object's lock: it may hold the lock `ms` clock milliseconds from now.
    void announce(int64_t ms);
    // False for an object's lock that has no folder of the account's own (it cannot be had).
    bool crossProcess() const { return scope_ == kMachine || !folders_.empty(); }

    int getErrorCode() const { return errorCode_; }
    const std::string& getErrorText() const { return errorText_; }
    const std::string& path() const { return path_; }

    // The folder the lock files live in.
    static std::string runFolder();

private:
    void setError(int code, const std::string& text);
    void openMachineFile(const char* name);
    // kOwnObject: a folder of the account's and the object's file in it.
    struct Folder {
        int folderFd = -1;
        std::string path;   // the file's
        int fd = -1;
        bool held = false;
    };
    // The object's file in `folder`, opened when not open; false with the error set.
    bool openObjectFile(Folder& folder);
    // Writes an announcement into every file held.
    void tellWaiters(const std::string& text);
    // Lets go of every file held, removing it.
    void letGo();

    Scope scope_ = kMachine;
    std::vector<Folder> folders_;   // kOwnObject: the account's folders, in the order of their names
    std::string fileName_;          // kOwnObject: the file's name in each
    std::string path_;
    int fd_ = -1;   // kMachine
    bool held_ = false;
    int errorCode_ = 0;
    std::string errorText_;
};
