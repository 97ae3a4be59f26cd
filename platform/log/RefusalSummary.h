// What one pass over a peer's many items refused (the entries of an archive): a count and the
// first few items, each name cut and shown without control bytes. A pass then costs the log one
// line, and an error one text, of bounded size, whatever the number and length of the names
// the peer chose; one log line per refused item would let a small archive write a huge log.
#pragma once

#include <cstddef>
#include <string>

class RefusalSummary {
public:
    void add(const std::string& name, const std::string& why) {
        if (count_++ >= kShownItems) return;
        shown_ += (shown_.empty() ? "[" : "; [") + shownName(name) + "]: " + why;
    }
    size_t count() const { return count_; }
    // "[a]: why; [b]: why", and how many more there were.
    std::string text() const {
        if (count_ <= kShownItems) return shown_;
        return shown_ + "; and " + std::to_string(count_ - kShownItems) + " more";
    }

    static constexpr size_t kShownItems = 8;
    static constexpr size_t kShownNameBytes = 96;

private:
    static std::string shownName(const std::string& name) {
        std::string out = name.substr(0, kShownNameBytes);
        for (char& c : out)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        return name.size() > kShownNameBytes ? out + "..." : out;
    }

    size_t count_ = 0;
    std::string shown_;
};
