/*
 * Collects strings and sorts them at the first search after a change. Only the first `used` slots
 * count, since clear() keeps the old strings for add() to overwrite.
 */
#include "ctrlfile.h"

#include <algorithm>
#include <new>

int StringStore::add(const char* text) {
    try {
        if (used < strings.size())
            strings[used] = text ? text : ""; // a slot kept by clear()
        else
            strings.emplace_back(text ? text : "");
    } catch (const std::bad_alloc&) {
        return -1;
    }
    ++used;
    sorted = false;
    return 0;
}

bool StringStore::search(const char* text) {
    if (!sorted) {
        // Slots from `used` on may hold strings from before a clear(), so sorting them in would
        // bring them back.
        std::stable_sort(strings.begin(), strings.begin() + used);
        sorted = true;
    }
    if (!text) return false;
    return std::binary_search(strings.begin(), strings.begin() + used, std::string(text));
}

void StringStore::clear() {
    used = 0;
    sorted = false;
}
