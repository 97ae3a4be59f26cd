// Management-database look-ups that a test makes fail: a look-up named here (by its class and
// operation, "BackupSet::getGUIDStr") answers with the given non-zero code instead of reading
// the site description, until the refusal is lifted. Nothing is refused by default.
#pragma once

#include <string>

namespace rysite {

class LookUpRefusals {
public:
    // Every later call of `lookUp` answers `code` (0 lifts the refusal).
    static void refuse(const std::string& lookUp, int code);
    static void clear();
    // The code a refused look-up answers, 0 when it is not refused.
    static int check(const char* lookUp);
};

// Refuses a look-up for a scope.
class ScopedRefusal {
public:
    ScopedRefusal(const std::string& lookUp, int code) : lookUp_(lookUp) { LookUpRefusals::refuse(lookUp, code); }
    ~ScopedRefusal() { LookUpRefusals::refuse(lookUp_, 0); }
    ScopedRefusal(const ScopedRefusal&) = delete;
    ScopedRefusal& operator=(const ScopedRefusal&) = delete;

private:
    std::string lookUp_;
};

} // namespace rysite
