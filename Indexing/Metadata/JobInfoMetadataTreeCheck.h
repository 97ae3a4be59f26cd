// Whether a job's metadata tree can be stored so that a reader gets every item back in its own
// place: the stores write a container's bag as its ".self" entry and each file and child
// container as an entry named after it, so two items must never map to one stored path.
#pragma once

#include "Indexing/Metadata/JobInfoMetadataContainer.h"
#include "base/COzError.h"

#include <string>

// The deepest container tree the stores write: no stored path of a deeper one fits the index's
// entry names or a cache folder's path, and the writers walk one level per call.
constexpr size_t kMaxMetadataTreeDepth = 1024;

// Success, or Win32 87 naming the first item that would share its stored path with another or
// could not be read back: an empty name (a path with a trailing or doubled delimiter), ".",
// "..", ".self", a name holding the delimiter, '/' or a NUL, a file and a container of one
// name, or a tree deeper than kMaxMetadataTreeDepth. Walks without recursion.
COzError checkStorableTree(const JobInfoMetadataContainerPtr& root, char delimiter);

// The same for the remote file cache, which keeps each container's files under the base names
// of their local paths (and its bag as `keyValueFileName`) in a folder named after the
// container, the root's at the job's top level beside its children's folders: success, or 87
// for two local files of one base name in a container, a local file named as the key/value
// file (in any case: a reader would take it for the bag), a root file's name that a child storing
// anything takes for its folder, a container name that is empty, ".", ".." or holds a NUL, or a
// tree deeper than kMaxMetadataTreeDepth. The names recorded for files are never sent and
// refuse nothing; a container below a child is left to the cache client, which refuses it.
COzError checkCacheStorableTree(const JobInfoMetadataContainerPtr& root, const std::string& keyValueFileName);
