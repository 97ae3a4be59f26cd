/*
 * Throws the BtError for damaged bytes and for failed system calls.
 */
#include "isam/btree/BtError.h"

#include "isam/ctree.h"

#include <cerrno>

namespace isam::bt {

void throwCorrupt(const std::string& what) { throw BtError(ctERR_READ, EBADMSG, what); }

void throwIo(int code, const std::string& what) {
    // Read first, since building the message may change errno.
    int e = errno;
    throw BtError(code, e, what + ": errno " + std::to_string(e));
}

} // namespace isam::bt
