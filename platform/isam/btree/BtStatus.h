// Results of the B+tree index file, and the error that carries one out of its inner code.
#pragma once

#include <stdexcept>
#include <string>

namespace isam::bt {

enum class BtStatus {
    Ok = 0,
    NotFound,    // no such entry, or a walk ran off either end
    Duplicate,   // the key is already in a unique index (or the entry in a duplicate one)
    IoError,     // a system call failed; errorNumber() says which errno
    Corrupt,     // a page or the header failed its checks: the file must be rebuilt
    BadParam,    // a bad index number, key length or argument
    Exists,      // create refused: the file is already there
    Missing,     // open refused: no such file
    ReadOnly,    // a change asked of a file opened for reading
    Broken,      // an earlier failure left the open file unusable until rebuilt
};

const char* btStatusText(BtStatus status);

// Thrown inside the index code and turned into a BtStatus at its public surface.
class BtError : public std::runtime_error {
public:
    BtError(BtStatus status, int errNo, const std::string& what)
        : std::runtime_error(what), status_(status), errNo_(errNo) {}
    BtStatus status() const { return status_; }
    int errNo() const { return errNo_; }

private:
    BtStatus status_;
    int errNo_;
};

[[noreturn]] void throwCorrupt(const std::string& what);

} // namespace isam::bt
