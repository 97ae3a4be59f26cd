// An exclusive lock of a folder across the processes of a machine, for a short step that must not
// meet the same step of another process (the folder's entries it tests and then names): a lock on
// the folder itself, so no lock file is left behind; the system gives it back when its holder dies.
#pragma once

#include <string>

class FolderLock {
public:
    // Waits for the lock at most `waitMs` (platform clock); held() tells whether it was taken.
    FolderLock(const std::string& folder, unsigned waitMs);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};
