/*
 * Gives a BtStatus its fixed text, a literal the caller must not free, and throws damage as
 * Corrupt.
 */
#include "isam/btree/BtStatus.h"

namespace isam::bt {

const char* btStatusText(BtStatus status) {
    switch (status) {
    case BtStatus::Ok: return "ok";
    case BtStatus::NotFound: return "not found";
    case BtStatus::Duplicate: return "duplicate key";
    case BtStatus::IoError: return "i/o error";
    case BtStatus::Corrupt: return "index file damaged";
    case BtStatus::BadParam: return "bad parameter";
    case BtStatus::Exists: return "file exists";
    case BtStatus::Missing: return "file missing";
    case BtStatus::ReadOnly: return "opened read-only";
    case BtStatus::Broken: return "index unusable after an earlier failure";
    }
    // Reached only by a value that is no enumerator, such as one cast from 99.
    return "unknown";
}

// Errno is 0 here: damage is not a failed system call.
void throwCorrupt(const std::string& what) { throw BtError(BtStatus::Corrupt, 0, what); }

} // namespace isam::bt
