// Names that belong to one process and one object, made beside a name others share, and the
// clean-up of those that a process which has since died left behind.
//
// A private name is "<path>.<pid>-<n>.<tag>" (n counts within the process), so that two
// processes, or two objects of one process, never write the same scratch file, and the next
// process that comes by can tell a dead owner's leftovers from a live one's.
#pragma once

#include <string>
#include <sys/types.h>

namespace privatenames {

// A fresh private name beside `path`.
std::string make(const std::string& path, const char* tag);

// Removes, in the folder of `path`, every "<leaf of path>.<pid>-<n>.<tag>..." whose process no
// longer runs: a file, or a folder with the files in it. Links are removed, never followed.
// A recycled pid keeps its leftovers until that process ends too. The count removed.
int removeDead(const std::string& path, const char* tag);

// Creates a new private file beside `path` (exclusive, no link followed) with the given mode:
// its descriptor (close-on-exec) and name, or -1 with errno set.
int createFile(const std::string& path, const char* tag, mode_t mode, std::string& made);

// Makes a new private folder beside `path` (mode 0700): 0 and its name, or errno.
int makeFolder(const std::string& path, const char* tag, std::string& made);

// Gives the file at `made` (not followed if a link) the permission bits of `model`, and its
// owner and group where the process may: 0 or errno (of the mode; an owner it may not give is
// left as it is, and the group's bits and set-id bits meant for another owner or group are not
// given to the file's own).
int takeModeOf(const std::string& model, const std::string& made);

} // namespace privatenames
