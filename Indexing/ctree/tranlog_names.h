// Names of a table's transaction-log files in its folder: chunks "<base>_<number>.trn" and the
// golden copies "<base>.start.dat" / "<base>.start.idx". Matched exactly, so that the files of a
// table whose name merely begins with the same text ("t2" beside "t") are never taken for them.
#pragma once

#include <string>

class TDebuggable;

namespace tranlog {

// The chunk number when `entry` is a chunk file of the table `base`, named as chunkPath names
// it, else -1.
int chunkNumberOf(const char* entry, const std::string& base);
// Whether `entry` is one of the table's golden copies.
bool isGoldenCopyOf(const char* entry, const std::string& base);
// A chunk (or the lone golden copy) of a log that could never replay, kept aside:
// "<chunk>.unreplayable" or, where that name was taken, "<chunk>.unreplayable.<n>".
extern const char kSetAsideTail[];
// A bound on the names a chunk may be kept aside under, and on the look for a free one.
const int kSetAsideNames = 100;
bool isSetAsideChunkOf(const char* entry, const std::string& base);
// The first free name to keep the chunk at `path` aside under, <n> from 2 to 100; "" where all
// are taken (or one cannot be looked at).
std::string freeSetAsideName(const std::string& path);
// The chunk file of the table path: "<path>_%04d.trn".
std::string chunkPath(const std::string& tablePath, int number);
// Whether the chunk file at `path` holds a byte. An empty one was opened by a writer that never
// began it and stands for no chunk (a replay passes over it); one that is there and cannot be
// looked at counts as begun.
bool chunkHoldsBytes(const std::string& path);
// Removes the table's data and index files "<tablePath>.dat" / ".idx" where they exist; a file
// that is there and stays is logged.
void removeTableFiles(const std::string& tablePath, TDebuggable& log);

} // namespace tranlog
