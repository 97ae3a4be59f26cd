// Private names for files that are made whole beside the file they will become (a table's new
// data or index file, a rebuilt index) and take its name only once complete.
//
// A private name has a fixed length whatever the target's name, so any target whose own name
// fits the folder has one that fits too:
//     ".~" <16 hex: CRC-64 of the target's last component> "." <8 hex: process id> "."
//     <16 hex: the process's incarnation> "." <8 hex: random> ".tmp"
// The incarnation ties the name to one process for good: a process that later gets the same id
// (a restarted service in a container often does) has another incarnation, so it never takes a
// dead process's file for its own, nor for a live one's. Names of one target share their first
// part, so the next process that comes by the target can find and remove those a dead process
// left (removeStalePrivateFiles).
#pragma once

#include "base/ConfinedOpen.h"
#include "base/OwnerStamp.h"

#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <vector>

namespace privatenames {

// The length of every private name's last component.
constexpr size_t kNameLength = 57;

// A new private name of this process, in the folder of `target`.
std::string privateNameFor(const std::string& target);

// Removes the private files of the targets (all in one folder) whose process has ended: a
// regular file only, never one of a live process, this one's included. One look through the
// folder. Answers how many it removed; each is logged.
int removeStalePrivateFiles(const std::vector<std::string>& targets);

// For tests: the private name a process of the given id and incarnation would use.
std::string privateNameAs(const std::string& target, unsigned pid, unsigned long long incarnation,
                          unsigned random);
// This process's incarnation, as it stands in its private names.
using ownerstamp::ownIncarnation;

// ---- Scratch names of one process and object beside a shared name ----
// ".~<hash of the leaf of path>.<owner stamp>.<tag>" (OwnerStamp.h): sort outputs and spill
// folders, compaction copies, which the next process that comes by removes once their owner has
// ended. The lead is the table files' (privateNameFor), so the name fits whatever the leaf.
// Builds before wrote "<leaf>.<stamp>.<tag>", which a user may name a file too: such a name is
// swept only where those builds alone wrote it (removeOlderDead).

// A fresh scratch name beside `path`.
std::string make(const std::string& path, const char* tag);

// One form of scratch names a caller sweeps: the tag, what the maker makes under it, and what
// the maker adds after the name (a copy's ".dat"), which must end the name.
struct Scratch {
    const char* tag;
    confined::Made kind;
    const char* after = "";
};

// Removes, in the folder of `path`, every scratch name of `path` of the given forms, exactly,
// of this process's user whose owner has ended (ownerstamp::gone): a file, or a folder with
// what it holds, as the form says. Links are never followed nor removed. One look through the
// folder; the count removed.
int removeDead(const std::string& path, std::initializer_list<Scratch> forms);
// The scratch names of `path` of the given forms, of this build or of builds before, whatever
// their owner, removing nothing: one look through the folder.
std::vector<std::string> scratchNames(const std::string& path, std::initializer_list<Scratch> forms);

// The same for the names of builds before, "<leaf>.<stamp>.<tag><after>" (either stamp), in
// the open folder `folderFd`: for folders where only those builds wrote them.
int removeOlderDead(int folderFd, const std::string& leaf, std::initializer_list<Scratch> forms);
// The same for the leaf of `path`, in its folder.
int removeOlderDead(const std::string& path, std::initializer_list<Scratch> forms);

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
