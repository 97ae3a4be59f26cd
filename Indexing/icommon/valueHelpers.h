// Small value conversions: 64-bit halves, backup levels to the index's backup types and a
// fixed 8-byte swap.
#pragma once

#include "site/RYBkpLevel.h"

// Backup type of the index: 1 full, 2 incremental, 3 differential, 8 synthetic full.
using BackupType = int;

unsigned long long toUint64(unsigned int hi, unsigned int lo);
void toHiLo(unsigned long long value, unsigned int& hi, unsigned int& lo);
unsigned int getHi(unsigned long long value);
unsigned int getLo(unsigned long long value);

// True for the types 1 and 8.
bool IsFullBackupType(BackupType type);
// 0 and the outputs set for a known level; -1 with the outputs untouched otherwise.
int TransformRYBkpLevelToBackupType(RYBkpLevel level, BackupType& type, bool& fullFlag, bool& type8Flag);

// The value with its eight bytes in reverse order, on every host (stored values and peers
// rely on the swap, not on the host's byte order).
unsigned long long indexing_ntohll(unsigned long long value);
