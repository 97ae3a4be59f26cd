/*
 * Two pipes tie the parent to its child. Over the first the child sends one byte with take()'s
 * result; the second carries no data, and the parent closing it is the signal to end. The
 * constructor returns only after that byte or the end of the first pipe.
 */
#include "support/ForkedHolder.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace idxtest {

ForkedHolder::ForkedHolder(const std::function<bool()>& take, const std::function<void()>& atRelease) {
    int ready[2], go[2];
    if (pipe(ready) != 0) return;
    if (pipe(go) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        // The child drops its own copy of the write end, or its read below would never see the end
        // of the pipe.
        close(go[1]);
        char ok = 0;
        try {
            ok = take() ? 1 : 0;
        } catch (...) {
        }
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        char c;
        while (read(go[0], &c, 1) < 0) {
        }
        if (atRelease) atRelease();
        _exit(0);
    }
    // With this copy closed, a child that dies before reporting makes the read below return 0
    // instead of blocking for ever.
    close(ready[1]);
    close(go[0]);
    goFd_ = go[1];
    char ok = 0;
    if (pid_ > 0 && read(ready[0], &ok, 1) == 1) holding_ = ok == 1;
    close(ready[0]);
}

ForkedHolder::~ForkedHolder() { release(); }

int ForkedHolder::release() {
    if (goFd_ >= 0) {
        close(goFd_); // the child's read sees the end of the pipe
        goFd_ = -1;
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t waited = waitpid(pid_, &status, 0);
    // A later call, such as the destructor's after an explicit release(), then returns -1 without
    // waiting.
    pid_ = -1;
    if (waited < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace idxtest
