// A forked child that takes something (a file lock, a marker) and keeps it until the test lets
// it go. The child ends with _exit, running no destructor, so what it took is left behind as a
// process that died without clean-up would leave it (the system still drops its record locks).
#pragma once

#include <functional>
#include <sys/types.h>

namespace idxtest {

class ForkedHolder {
public:
    // Forks; the child runs take() and reports whether it succeeded, then waits for release(),
    // runs atRelease() when given (a clean end) and ends.
    explicit ForkedHolder(const std::function<bool()>& take, const std::function<void()>& atRelease = nullptr);
    ~ForkedHolder();
    ForkedHolder(const ForkedHolder&) = delete;
    ForkedHolder& operator=(const ForkedHolder&) = delete;

    // Whether the child's take() succeeded (false when the child could not be started).
    bool holding() const { return holding_; }
    // Lets the child end and waits for it; its exit status, or -1.
    int release();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int goFd_ = -1;
    bool holding_ = false;
};

} // namespace idxtest
