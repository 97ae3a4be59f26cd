// Default values of the small records the table layer keeps: resources, recovery-file headers
// and editor utility entries.
#include "ctree.h"

#include <cstdlib>
#include <cstring>

// Gives resources, recovery headers and editor utility entries their starting values, and lets
// utility entries be copied with a name of their own.
TResource::TResource() : type(0), number(-1) {
    memset(name, 0, sizeof name);
    memset(value, 0, sizeof value);
}

TRecoveryFileHeader::TRecoveryFileHeader() : magic(0x3479BAFE), version(1), bigEndian(isBigEndian() ? 1 : 0) {
    // Headers are written out as raw bytes, so the reserved ones need a defined value.
    memset(reserved, 0, sizeof reserved);
}

bool TRecoveryFileHeader::isBigEndian() {
    const uint16_t one = 1;
    unsigned char first;
    // The number 1 is stored as 01 00 on a little-endian machine, so a first byte of 0 means
    // big-endian.
    memcpy(&first, &one, 1);
    return first == 0;
}

TRecoveryItemHeader::TRecoveryItemHeader() : magic(0x5697ACBE), recordLength(0), keyLength(0), code2(0), code1(0) {}

CTreeUtility::CTreeUtility(const char* text, void (*fn)(TCtreeTable*))
    : name(text ? strdup(text) : nullptr), function(fn) {}

CTreeUtility::~CTreeUtility() { free(name); }

CTreeUtility::CTreeUtility(const CTreeUtility& other)
    : name(other.name ? strdup(other.name) : nullptr), function(other.function) {}

CTreeUtility& CTreeUtility::operator=(const CTreeUtility& other) {
    if (this != &other) {
        // Duplicated before the old name is freed.
        char* copy = other.name ? strdup(other.name) : nullptr;
        free(name);
        name = copy;
        function = other.function;
    }
    return *this;
}
