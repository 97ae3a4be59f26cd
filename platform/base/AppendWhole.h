// Adding an entry to a list file that several processes add to at once (a log's list of chunks,
// its restart file): the entry goes on at the file's end in one write, under a lock on the file
// that holds across processes, so that no two writers ever put theirs at the same place.
#pragma once

#include <string>
#include <sys/types.h>

namespace appendwhole {

// The step of an append that failed.
enum Step { kOpen = 1, kWrite };

// Appends `entry` to the file at `path` (made with `mode` when missing; a link there is not
// followed). The lock is waited for a bounded time on the platform clock; past it the entry is
// written without it. 0, or the errno with `failed` set to the step.
int append(const std::string& path, const std::string& entry, mode_t mode, Step* failed = nullptr);

// For a writer that keeps the list open: the same lock on its descriptor, held while the object
// lives, for a seek to the end and the write of one entry. Whether it was had within the bound.
class HeldForAppend {
public:
    explicit HeldForAppend(int fd);
    ~HeldForAppend();
    HeldForAppend(const HeldForAppend&) = delete;
    HeldForAppend& operator=(const HeldForAppend&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_;
};

} // namespace appendwhole
