/*
 * Prints a running count at a limited rate, so callers may call update() for each item. The
 * constructor starts the clock that both update() and seconds() measure from, and done() erases
 * only what update() has put on a terminal.
 */
#include "Progress.h"

#include <cstdio>
#include <unistd.h>

Progress::Progress(std::string what)
    : what_(std::move(what)), start_(std::chrono::steady_clock::now()), shown_(start_),
      terminal_(isatty(fileno(stdout)) != 0) {}

double Progress::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::update(size_t count, size_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(1)) return;
    if (now - shown_ < (terminal_ ? std::chrono::milliseconds(250) : std::chrono::milliseconds(1000))) return;
    shown_ = now;
    showing_ = true;
    if (total) std::printf("%s  %s %zu of %zu%s", terminal_ ? "\r" : "", what_.c_str(), count, total, terminal_ ? "" : "\n");
    else std::printf("%s  %s %zu%s", terminal_ ? "\r" : "", what_.c_str(), count, terminal_ ? "" : "\n");
    std::fflush(stdout);
}

void Progress::done() {
    // Without showing_ a second call, such as the one from the destructor, would erase a line
    // printed by others since.
    if (showing_ && terminal_) std::printf("\r\033[K");
    showing_ = false;
    std::fflush(stdout);
}
