// Files that others rely on are replaced whole or not at all: the new content goes to a file
// of a private name beside the old one (made new, never through a link), is synced, and only
// then takes the file's name. A reader sees the old file or the new one, never a cut or mixed
// one, and a failure at any step leaves the old file as it was.
//
// The writes and syncs pass the storage-fault hook (base/StorageFaults.h).
#pragma once

#include <string>
#include <sys/types.h>

namespace wholefile {

// Gives the file `name` (a plain name) in `folder` the content `content` with the permission
// bits `mode`. 0, or the errno of the step that failed, with `why` (when given) saying which;
// the file is then unchanged and no private file is left. A link, folder or anything but a
// regular file standing at `name` is never replaced (EINVAL).
int replace(const std::string& folder, const std::string& name, const std::string& content, mode_t mode,
            std::string* why = nullptr);

// A file that other processes keep open and lock as a whole (a claims file) is never replaced:
// a process waiting for its lock would then read and write a file that no longer has the name.
// This rewrites it in place instead, under the caller's lock: `content` replaces `old` (what the
// descriptor held, as read under that lock). Only the bytes past their common start are written,
// so a line appended by a process that dies on the way is at worst cut, never a mix of two
// lines; a shorter text is padded with line feeds to the old length in that write, so a death
// before the cut leaves empty lines past it. Then the file is cut to its new length and synced.
// 0, or the errno of the step that failed, with `why` saying which; on a failure the old bytes
// are written back as far as they go.
int rewriteInPlace(int fd, const std::string& old, const std::string& content, std::string* why = nullptr);

// All of the file `fd` from its start (pread, the position untouched): 0, or the errno.
int readAll(int fd, std::string& content);

// Adds `text` at the end of the regular file `name` (a plain name) in `folder`, whole or not at
// all, among other processes adding to it (appendwhole::appendTo, under its lock; while another
// holds the lock past its bound nothing is written, EAGAIN): made with `mode` and `firstText`
// before `text` when missing or empty, opened without following a link and without waiting (a
// pipe, a device, a folder or a link there is refused, EINVAL or ELOOP; a file that has a second
// name, EMLINK; and nothing outside the folder is written). A write cut short (a full disk, a size
// limit) or whose flush fails is cut back, so the next text never runs into a cut one; a file
// whose last text was cut before (by a crash) gets a line end first.
// 0, or the errno of the step that failed, with `why` saying which.
int appendWhole(const std::string& folder, const std::string& name, const std::string& firstText,
                const std::string& text, mode_t mode, std::string* why = nullptr);

} // namespace wholefile
