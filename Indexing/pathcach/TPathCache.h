// An in-memory map from hierarchical paths to 64-bit values: a tree with one node per path
// component, each level a sorted array of children searched by bisection. It can sit in front of
// a persistent TPathStore, and bounds its memory by dropping the child lists that were not
// searched since its previous cleaning.
#pragma once

#include "icommon/TDebuggable.h"
#include "pathcach/TPathStore.h"

struct TCacheChildList;

// One heap block: the fields, then the component's name.
struct TCacheNode {
    TCacheNode* parent;      // null for the root
    unsigned long long value; // 0: no value known
    TCacheChildList* children; // null while no child is cached
    char name[];              // NUL-terminated; empty for the root
};

// One heap block, grown in place: the header, then capacity pointers of which the first count
// are in ascending order of name.
struct TCacheChildList {
    unsigned int count;
    unsigned int capacity;
    unsigned int flags;
    TCacheNode* entries[];
};

class TPathCache : public TDebuggable {
public:
    static const unsigned int usedMark = 1;        // a child list was searched since the last cleaning
    static const int growthFailedMarker = -1000;   // nodeCount after a child list could not grow

    TPathCache();
    explicit TPathCache(TPathStore* store);
    ~TPathCache() override;
    TPathCache(const TPathCache&) = delete;
    TPathCache& operator=(const TPathCache&) = delete;

    // Called once for each value whose node is freed.
    virtual void freeValue(unsigned long long value);

    // 1: found, *value its value; 0: the last component is unknown or has no value but its
    // directory has one (in *value); -1: not found, *value the value of the deepest directory on
    // the way that has one, or 0 (an empty path leaves *value); -2: error. cacheOnly keeps the
    // store out.
    int search(const char* path, unsigned long long* value, int cacheOnly);
    // 1: recorded (*value the value now stored); 0: the path already had this value; -1: it had
    // another; -2: failure.
    int insert(const char* path, unsigned long long* value);
    // Frees every child list not searched since the previous cleaning, with all below it: the
    // number of nodes freed, or -1 when the use marks were inconsistent (freed all the same).
    int clean();
    void caseSensitive();
    void caseInsensitive();

    int (*compare)(const char*, const char*);
    int initialChildCapacity; // entries of a new child list
    int childGrowth;          // entries added when a full child list grows
    char delimiter;
    bool bothSlashes;         // with '/' or '\\' as delimiter, both separate components
    TCacheNode* root;
    int storeInsertFlags;     // passed to the store with every child the cache adds
    TPathStore* store;        // not owned, may be null
    int maxNodes;             // nodes added before the cache cleans itself; 0: no limit
    int nodeCount;            // nodes added since the last automatic cleaning (while maxNodes is set)

protected:
    int searchDirectory(TCacheNode* node, const char* name, int cacheOnly, unsigned int* index, TCacheNode** found);
    int insertChild(TCacheNode* node, const char* name, unsigned long long* value, TCacheNode** found);
    int insertChildInCache(TCacheNode* node, const char* name, unsigned int index, unsigned long long value,
                           TCacheNode** found);
    int recursiveFree(TCacheNode* node);
    int recursiveClean(TCacheNode* node, bool freeAll);
    TCacheNode* allocNode(const char* name);
    void commonInit();
    bool isDelim(char c) const;
    char* findDelim(char** cursor) const;
    bool isRoot(const char* path) const;

private:
    char* nextComponent(char** cursor, bool* last) const;
    int freeBelow(TCacheNode* node, bool* sawUsedList);
    int dropAll(TCacheNode* node, int freedSoFar);
    int emergencyRetry(const char* path, unsigned long long* value, int cacheOnly, bool inserting);
    bool rootValueFromStore(unsigned long long* rootValue, const char** problem);
};
