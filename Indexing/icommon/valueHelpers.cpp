/*
 * Stateless conversions: 64-bit values to and from 32-bit halves, backup levels to backup types,
 * and a byte swap.
 */
#include "icommon/valueHelpers.h"

unsigned long long toUint64(unsigned int hi, unsigned int lo) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined; hi 1 and lo 2 give 0x100000002.
    return (static_cast<unsigned long long>(hi) << 32) | lo;
}

void toHiLo(unsigned long long value, unsigned int& hi, unsigned int& lo) {
    hi = getHi(value);
    lo = getLo(value);
}

unsigned int getHi(unsigned long long value) { return static_cast<unsigned int>(value >> 32); }
unsigned int getLo(unsigned long long value) { return static_cast<unsigned int>(value & 0xFFFFFFFFull); }

bool IsFullBackupType(BackupType type) { return type == 1 || type == 8; }

int TransformRYBkpLevelToBackupType(RYBkpLevel level, BackupType& type, bool& fullFlag, bool& type8Flag) {
    switch (level) {
    case 1:
    case 0x20000:
        type = 1;
        fullFlag = true;
        return 0;
    case 2:
        type = 2;
        fullFlag = false;
        return 0;
    case 4:
        type = 3;
        fullFlag = false;
        return 0;
    case 64:
    case 128:
        type = 8;
        fullFlag = true;
        // Only these levels write type8Flag, so the caller must initialise it before the call.
        type8Flag = true;
        return 0;
    default:
        return -1;
    }
}

unsigned long long indexing_ntohll(unsigned long long value) { return __builtin_bswap64(value); }
