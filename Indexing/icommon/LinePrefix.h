// The prefix of a logger's lines. Free functions log through a local logger named after the
// function, so the usual prefix is kept inside the object and making one touches no allocator;
// only a longer text goes to the heap.
#pragma once

#include <cstring>
#include <string>

class LinePrefix {
public:
    explicit LinePrefix(const char* text) { assign(text); }
    LinePrefix(const LinePrefix& other) { assign(other.c_str()); }
    LinePrefix& operator=(const LinePrefix& other) {
        assign(other.c_str());
        return *this;
    }

    // The text may be this prefix's own.
    void assign(const char* text) {
        size_t length = std::strlen(text);
        if (length < sizeof inlineText) {
            std::memmove(inlineText, text, length + 1);
            longText.clear();
        } else {
            longText.assign(text, length);
        }
    }
    const char* c_str() const { return longText.empty() ? inlineText : longText.c_str(); }

private:
    char inlineText[48];
    std::string longText; // used when the text does not fit inline
};
