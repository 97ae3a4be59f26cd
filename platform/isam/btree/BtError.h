// The error that carries an ISAM code (ctree.h) out of the index file's inner code.
#pragma once

#include <stdexcept>
#include <string>

namespace isam::bt {

class BtError : public std::runtime_error {
public:
    BtError(int code, int errNo, const std::string& what) : std::runtime_error(what), code_(code), errNo_(errNo) {}
    int code() const { return code_; }
    int errNo() const { return errNo_; }

private:
    int code_;
    int errNo_;
};

// The file's bytes are damaged: a read error with EBADMSG.
[[noreturn]] void throwCorrupt(const std::string& what);
// A failed system call: the code with the current errno.
[[noreturn]] void throwIo(int code, const std::string& what);

} // namespace isam::bt
