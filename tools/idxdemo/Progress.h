// The progress line of a road: nothing for the first second, then the count so far (and the
// total when known) at most four times a second, rewritten in place on a terminal and one
// line a second elsewhere; done() ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

class Progress {
public:
    explicit Progress(std::string what);
    ~Progress() { done(); }
    void update(size_t count, size_t total = 0);
    void done();
    double seconds() const;

private:
    const std::string what_;
    const std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point shown_;
    const bool terminal_;
    bool showing_ = false;
};
