// The path cache's tree: nodes, sorted child lists, cleaning and freeing.
#include "pathcach/CacheHeap.h"
#include "pathcach/TPathCache.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace {

// With 8-byte pointers and 4-byte integers the header is 12 bytes padded to 16, so a list for 8
// children takes 16 + 8 * 8 = 80 bytes.
size_t listBytes(unsigned int capacity) {
    return offsetof(TCacheChildList, entries) + static_cast<size_t>(capacity) * sizeof(TCacheNode*);
}

// Settings the owner may have set to nonsense still give a list with room to grow.
unsigned int atLeastOne(int entries) { return entries > 0 ? static_cast<unsigned int>(entries) : 1u; }

} // namespace

// Fields and name share one block, so a single release frees both. parent stays null until
// insertChildInCache links the node.
TCacheNode* TPathCache::allocNode(const char* name) {
    size_t length = strlen(name) + 1;
    TCacheNode* node =
        static_cast<TCacheNode*>(pathcach::cacheHeap().allocate(offsetof(TCacheNode, name) + length));
    if (!node) {
        debug(1, "allocNode: can't allocate cache node (basename len %d)\n", static_cast<int>(length));
        return nullptr;
    }
    node->parent = nullptr;
    node->value = 0;
    node->children = nullptr;
    memcpy(node->name, name, length);
    return node;
}

// Returns 1 with *found set, -1 on error, or 0 for an unknown child, with *index the place that
// keeps the list sorted. A child that only the store knows is added to the cache and counts as
// found.
int TPathCache::searchDirectory(TCacheNode* node, const char* name, int cacheOnly, unsigned int* index,
                                TCacheNode** found) {
    if (!node) return -1;
    if (node == root && root->value == 0 && store && !cacheOnly) {
        const char* problem = nullptr;
        if (!rootValueFromStore(&root->value, &problem)) {
            debug(1, "searchDirectory: root node %s\n", problem);
            return -1;
        }
    }
    TCacheChildList* list = node->children;
    if (!list) {
        *index = 0;
    } else {
        // A walk marks lists from the root down, so a list in use is not expected below an unused
        // one; recursiveClean relies on this to judge a whole subtree by its top list.
        list->flags |= usedMark;
        TCacheNode** entries = list->entries;
        // count is at least 1 here, since a list is made with its first child and released once
        // emptied; with 0, hi would wrap around.
        unsigned int lo = 0, hi = list->count - 1;
        int where = -1; // index of the equal name, when found
        // Stops with lo and hi adjacent or equal, when either may still need a comparison. Among
        // b, d, f the name e is above d, which moves lo to 1 and ends the loop; it is then found
        // above d and below f, so *index becomes 2.
        while (hi - lo > 1) {
            unsigned int mid = (lo + hi) / 2;
            int c = compare(name, entries[mid]->name);
            if (c == 0) {
                where = static_cast<int>(mid);
                break;
            }
            if (c > 0)
                lo = mid;
            else
                hi = mid;
        }
        if (where < 0) {
            int c = compare(name, entries[lo]->name);
            if (c == 0) {
                where = static_cast<int>(lo);
            } else if (c < 0) {
                *index = lo;
            } else if (hi == lo) {
                *index = lo + 1;
            } else {
                c = compare(name, entries[hi]->name);
                if (c == 0)
                    where = static_cast<int>(hi);
                else
                    *index = c > 0 ? hi + 1 : hi;
            }
        }
        if (where >= 0) {
            *index = static_cast<unsigned int>(where);
            *found = entries[where];
            return 1;
        }
    }
    if (cacheOnly || !store) return 0;

    unsigned long long value = 0;
    // *index was worked out before this call and is used after it, so lookup must not change this
    // node's list.
    int result = store->lookup(node->value, name, &value, nullptr);
    if (result < 0) {
        debug(1, "searchDirectory %llu %s error while searching path store\n", node->value, name);
        return -1;
    }
    if (result == 0) return 0;
    return insertChildInCache(node, name, *index, value, found) < 0 ? -1 : 1;
}

int TPathCache::insertChildInCache(TCacheNode* node, const char* name, unsigned int index,
                                   unsigned long long value, TCacheNode** found) {
    if (maxNodes != 0) ++nodeCount;
    TCacheNode* child = allocNode(name);
    if (!child) {
        debug(1, "insertChild: cannot allocate new node\n");
        return -1;
    }
    child->parent = node;
    child->value = value;

    pathcach::CacheHeap& heap = pathcach::cacheHeap();
    TCacheChildList* list = node->children;
    if (!list) {
        unsigned int capacity = atLeastOne(initialChildCapacity);
        list = static_cast<TCacheChildList*>(heap.allocate(listBytes(capacity)));
        if (!list) {
            debug(1, "internalInsertChild: cannot allocate initial child list\n");
            heap.release(child); // never joined the tree
            return -1;
        }
        list->count = 1;
        list->capacity = capacity;
        // A new list counts as used: the next cleaning only clears its mark, and the one after may
        // free it.
        list->flags = usedMark;
        list->entries[0] = child;
        node->children = list;
    } else {
        // By default a full list of 8 grows by 16 to 24. When that fails, the old list is still
        // valid and linked, and the marker, set only while nodes are counted, makes search or
        // insert drop everything and retry. The allocations above fail without a retry.
        if (list->count == list->capacity) {
            unsigned int capacity = list->capacity + atLeastOne(childGrowth);
            TCacheChildList* grown = static_cast<TCacheChildList*>(heap.reallocate(list, listBytes(capacity)));
            if (!grown) {
                debug(1, "internalInsertChild: cannot realloc child list (%u children)\n", capacity);
                if (maxNodes != 0) nodeCount = growthFailedMarker;
                heap.release(child);
                return -1;
            }
            grown->capacity = capacity;
            list = grown;
            node->children = list;
        }
        memmove(&list->entries[index + 1], &list->entries[index], (list->count - index) * sizeof(TCacheNode*));
        list->entries[index] = child;
        ++list->count;
    }
    *found = child;
    return 1;
}

// Frees everything below node (node itself stays, its list gone), children before parents,
// without recursion: paths may be deeper than the stack. Notes whether a list on the way was in
// use. Returns the number of nodes freed.
int TPathCache::freeBelow(TCacheNode* node, bool* sawUsedList) {
    pathcach::CacheHeap& heap = pathcach::cacheHeap();
    int freed = 0;
    TCacheNode* current = node;
    for (;;) {
        TCacheChildList* list = current->children;
        if (list && list->count > 0) {
            if (list->flags & usedMark) *sawUsedList = true;
            list->flags &= ~usedMark; // seen once is enough
            // The count drops on the way down, so that coming back up finds the next sibling or an
            // empty list. If node holds a and b, and a holds c, then b is freed first, then c,
            // then a, and the result is 3.
            current = list->entries[--list->count];
            continue;
        }
        if (list) {
            heap.release(list);
            current->children = nullptr;
        }
        if (current == node) return freed;
        // Read before the release, which takes the link away with the node.
        TCacheNode* parent = current->parent;
        freeValue(current->value);
        heap.release(current);
        ++freed;
        current = parent;
    }
}

int TPathCache::recursiveFree(TCacheNode* node) {
    if (!node) return 0;
    bool unused = false;
    int freed = freeBelow(node, &unused);
    freeValue(node->value);
    pathcach::cacheHeap().release(node);
    return freed + 1;
}

// A list survives the first cleaning after its last search and is freed by the next. The node that
// owned it stays, with its value, so only what lay below has to be fetched or inserted again.
int TPathCache::recursiveClean(TCacheNode* node, bool freeAll) {
    if (!node || !node->children) return 0;
    if (freeAll || !(node->children->flags & usedMark)) {
        // A list in use below a list that was not is an inconsistency (freed all the same).
        bool sawUsedList = false;
        int freed = freeBelow(node, &sawUsedList);
        return sawUsedList ? -1 : freed;
    }
    // The lists in use survive with their marks cleared; below them, walk with an explicit
    // stack of (node, next child) rather than recursion.
    struct Level {
        TCacheNode* node;
        unsigned int next;
    };
    std::vector<Level> stack;
    bool inconsistent = false;
    int freed = 0;
    try {
        stack.reserve(64);
    } catch (const std::bad_alloc&) {
        return dropAll(node, freed);
    }
    stack.push_back({node, 0});
    node->children->flags &= ~usedMark;
    while (!stack.empty()) {
        // The push_back below may move the stack and invalidate this reference, so next is
        // advanced before the push and level is not used after it.
        Level& level = stack.back();
        TCacheChildList* list = level.node->children;
        if (level.next >= list->count) {
            stack.pop_back();
            continue;
        }
        TCacheNode* child = list->entries[level.next++];
        TCacheChildList* below = child->children;
        if (!below) continue;
        if (below->flags & usedMark) {
            below->flags &= ~usedMark;
            try {
                stack.push_back({child, 0});
            } catch (const std::bad_alloc&) {
                return dropAll(node, freed);
            }
        } else {
            bool sawUsedList = false;
            freed += freeBelow(child, &sawUsedList);
            if (sawUsedList) inconsistent = true;
        }
    }
    return inconsistent ? -1 : freed;
}

// Out of memory for the walk itself: keeping nothing is the one cleaning that needs none.
int TPathCache::dropAll(TCacheNode* node, int freedSoFar) {
    // Marks do not matter here, as lists in use are dropped along with the rest.
    bool unused = false;
    return freedSoFar + freeBelow(node, &unused);
}

// The root node itself stays, with its value.
int TPathCache::clean() { return recursiveClean(root, false); }
