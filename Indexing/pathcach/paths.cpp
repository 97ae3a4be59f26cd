// The path cache's operations on whole paths: search and insert, component by component.
#include "pathcach/CacheHeap.h"
#include "pathcach/TPathCache.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// A writable copy of a path, so that each component can be NUL-terminated in place.
class PathCopy {
public:
    // Up to 511 characters fit inline_; a longer path goes to the heap, and text_ is null when
    // that fails, so callers test text() before walking. This malloc bypasses cacheHeap().
    explicit PathCopy(const char* path) {
        size_t length = strlen(path) + 1;
        text_ = length <= sizeof inline_ ? inline_ : static_cast<char*>(malloc(length));
        if (text_) memcpy(text_, path, length);
    }
    ~PathCopy() {
        if (text_ != inline_) free(text_);
    }
    PathCopy(const PathCopy&) = delete;
    PathCopy& operator=(const PathCopy&) = delete;

    char* text() { return text_; }

private:
    char inline_[512];
    char* text_;
};

} // namespace

TPathCache::TPathCache() : store(nullptr) { commonInit(); }

TPathCache::TPathCache(TPathStore* pathStore) : store(nullptr) {
    commonInit();
    store = pathStore;
}

void TPathCache::commonInit() {
    setDebugPrefix("PATHCACHE");
    compare = strcmp;
    initialChildCapacity = 8;
    childGrowth = 16;
    delimiter = '/';
    bothSlashes = false;
    storeInsertFlags = 0;
    maxNodes = 0;
    nodeCount = 0;
    root = allocNode(""); // null after a logged failure: every operation then fails
}

TPathCache::~TPathCache() { recursiveFree(root); }

void TPathCache::freeValue(unsigned long long) {}

// Cached lists keep the order of the comparison they were built with, and the bisection needs that
// order to match compare, so choose the mode before any child is cached.
void TPathCache::caseSensitive() {
    compare = strcmp;
    if (store) store->caseSensitive();
}

void TPathCache::caseInsensitive() {
    compare = strcasecmp;
    if (store) store->caseInsensitive();
}

bool TPathCache::isDelim(char c) const {
    if (bothSlashes && (delimiter == '/' || delimiter == '\\')) return c == '/' || c == '\\';
    return c == delimiter;
}

bool TPathCache::isRoot(const char* path) const {
    for (; *path; ++path)
        if (!isDelim(*path)) return false;
    return true;
}

// Moves the cursor over leading delimiters to the component's first character and returns the
// delimiter that ends it, or null at the end of the text: for "//a/b" the cursor lands on 'a' and
// the result is the '/' after it.
char* TPathCache::findDelim(char** cursor) const {
    char* p = *cursor;
    while (*p && isDelim(*p)) ++p;
    *cursor = p;
    for (; *p; ++p)
        if (isDelim(*p)) return p;
    return nullptr;
}

// The next component of a writable path, NUL-terminated in place; the cursor moves past it. A
// component is the last one when no delimiter follows, or only the path's final character.
char* TPathCache::nextComponent(char** cursor, bool* last) const {
    char* delim = findDelim(cursor);
    char* name = *cursor;
    *last = !delim || delim[1] == 0;
    if (delim) {
        *delim = 0;
        *cursor = delim + 1;
    }
    return name;
}

// Asks the store for the root's value; false (with the reason) when it has none.
bool TPathCache::rootValueFromStore(unsigned long long* rootValue, const char** problem) {
    unsigned long long value = 0;
    int result = store->lookup(0, "", &value, nullptr);
    if (result < 1) {
        *problem = result < 0 ? "search error" : "not found";
        return false;
    }
    *rootValue = value;
    return true;
}

// After a child list could not grow: drop the whole cache, let the store tidy up, and run the
// operation once more without counting, so that it cannot end here again.
int TPathCache::emergencyRetry(const char* path, unsigned long long* value, int cacheOnly, bool inserting) {
    debug(1, inserting ? "executing memory fragmentation cleanup and retrying insert"
                       : "executing memory fragmentation cleanup and retrying search");
    int savedMaxNodes = maxNodes;
    clean(); // clears the marks of the lists in use
    clean(); // frees everything below the root
    if (store) store->fragmentationCleanup();
    // With maxNodes 0 a second failed growth cannot set growthFailedMarker, so the retry returns
    // -2 instead of coming back here. nodeCount has to lose the marker too, or any other failure
    // would look like a failed growth.
    maxNodes = 0;
    nodeCount = 0;
    int result = inserting ? insert(path, value) : search(path, value, cacheOnly);
    maxNodes = savedMaxNodes;
    return result;
}

int TPathCache::search(const char* path, unsigned long long* value, int cacheOnly) {
    // Cleaning comes before the walk, since in mid-walk it could free the directory the walk
    // stands on. The count restarts at 0 though lists in use survive, so the tree can hold more
    // than maxNodes nodes.
    if (maxNodes != 0 && nodeCount >= maxNodes) {
        clean();
        nodeCount = 0;
    }
    if (!path || !value || !root) return -2;
    if (!*path) return -1;
    // The root's value is the parent value for first-level lookups, so it is fetched before the
    // walk; a store without a root makes the search fail.
    if (root->value == 0 && store && !cacheOnly) {
        const char* problem = nullptr;
        if (!rootValueFromStore(&root->value, &problem)) {
            debug(1, "search '%s': root node %s\n", path, problem);
            return -2;
        }
    }
    if (isRoot(path)) {
        *value = root->value;
        return root->value != 0 ? 1 : -1;
    }

    PathCopy copy(path);
    if (!copy.text()) return -2;
    unsigned long long best = 0; // deepest directory passed that has a value (not the root)
    TCacheNode* directory = root;
    char* cursor = copy.text();
    for (;;) {
        bool last = false;
        char* name = nextComponent(&cursor, &last);
        unsigned int index = 0;
        TCacheNode* found = nullptr;
        int result = searchDirectory(directory, name, cacheOnly, &index, &found);
        if (result < 0) {
            if (nodeCount == growthFailedMarker) return emergencyRetry(path, value, cacheOnly, false);
            return -2;
        }
        // Suppose a has value 5 and the root 7. A miss on a/x gives 0 with 5, and a miss on x
        // gives 0 with 7. a/x/y stops at x, which is not last, and gives -1 with 5; x/y gives -1
        // with 0, as best leaves out the root.
        if (result == 0 || last) {
            if (result == 1 && found->value != 0) {
                *value = found->value;
                return 1;
            }
            if (last && directory->value != 0) {
                *value = directory->value;
                return 0;
            }
            *value = best;
            return -1;
        }
        if (found->value != 0) best = found->value;
        directory = found;
    }
}

// 0: the child already has a value, and neither store nor cache is changed; 1: *found is new, or
// was a node without a value, and now holds *value. Negative: the search, the store or an
// allocation failed.
int TPathCache::insertChild(TCacheNode* node, const char* name, unsigned long long* value, TCacheNode** found) {
    unsigned int index = 0;
    TCacheNode* existing = nullptr;
    // cacheOnly is 1 because the add below can itself report a value the store already holds. That
    // add must leave this node's list alone, or index no longer fits.
    int result = searchDirectory(node, name, 1, &index, &existing);
    if (result < 0) return result;
    if (result == 1 && existing->value != 0) {
        *found = existing;
        return 0;
    }
    // The store goes first: when it refuses, the cache is unchanged, and the value it assigns is
    // the one cached.
    if (store) {
        int added = store->add(node->value, storeInsertFlags, name, value, nullptr);
        if (added < 0) return added;
    }
    if (result == 1) {
        existing->value = *value;
        *found = existing;
        return 1;
    }
    return insertChildInCache(node, name, index, *value, found);
}

int TPathCache::insert(const char* path, unsigned long long* value) {
    if (!path || !*path || !value) {
        debug(1, "insert failed, invalid path '%s'", path ? path : "");
        return -2;
    }
    bool rootPath = isRoot(path);
    if (!store && *value == 0) {
        debug(1, "insert failed, value is zero and no path store\n");
        return -2;
    }
    if (maxNodes != 0 && nodeCount >= maxNodes) {
        clean();
        nodeCount = 0;
    }
    if (!root) return -2;
    if (root->value == 0) {
        if (!store) {
            if (rootPath) {
                root->value = *value;
                return 1;
            }
        } else {
            // Children are recorded under the root's value, so the root is added first; 1 is only
            // a proposal that add may replace.
            unsigned long long proposed = rootPath ? *value : 1;
            if (store->add(0, 1, "", &proposed, nullptr) < 0) {
                debug(1, "automatic root insert failed\n");
                return -2;
            }
            root->value = proposed;
            if (rootPath) {
                *value = proposed;
                return 1;
            }
        }
    }
    if (rootPath) return *value == root->value ? 0 : -1;

    PathCopy copy(path);
    if (!copy.text()) return -2;
    TCacheNode* directory = root;
    char* cursor = copy.text();
    for (;;) {
        bool last = false;
        char* name = nextComponent(&cursor, &last);
        // The caller's *value stays untouched until success, because the retry and the comparison
        // below need it. Without a store, inserting a/b with 9 gives a the value 0 and b the value
        // 9 and returns 1; repeating it returns 0, and trying 8 instead returns -1.
        unsigned long long proposed = last ? *value : 0;
        TCacheNode* node = nullptr;
        int result = insertChild(directory, name, &proposed, &node);
        if (result < 0) {
            if (nodeCount == growthFailedMarker) return emergencyRetry(path, value, 0, true);
            debug(1, "insert path '%s' value %ld failed\n", path, static_cast<long>(*value));
            return -2;
        }
        if (last) {
            if (result == 0) return node->value == *value ? 0 : -1;
            node->value = proposed;
            *value = proposed;
            return 1;
        }
        directory = node;
    }
}
