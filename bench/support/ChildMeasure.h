// Wall time and peak resident size of work done in a child process of its own, so that each
// side of a file benchmark is measured apart.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace idxbench {

struct Measure {
    double seconds = 0;
    long peakKb = 0;
    bool ok = true;

    // One more step of the same side: times add up, the peak is the largest.
    void add(const Measure& step) {
        seconds += step.seconds;
        peakKb = std::max(peakKb, step.peakKb);
        ok = ok && step.ok;
    }
};

// Runs `body` in a child; its result is the child's exit status (0 = ok).
inline Measure inChild(const std::function<int()>& body) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

} // namespace idxbench
