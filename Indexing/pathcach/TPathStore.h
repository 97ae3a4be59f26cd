// The persistent side of a path cache: implemented by the cache's user, asked for components the
// cache does not hold and told about every component the cache adds.
#pragma once

#include "icommon/TDebuggable.h"

#include <cstddef>

class TPathStore : public TDebuggable {
public:
    TPathStore();
    ~TPathStore() override;

    // The entry called name below the entry whose value is parentValue (the root: parent value 0,
    // empty name). > 0 found (*value set), 0 not found, < 0 error. The cache passes 0 as reserved.
    virtual int lookup(unsigned long long parentValue, const char* name, unsigned long long* value,
                       void* reserved) = 0;
    // Records the entry; *value holds the proposed value (0 for an intermediate directory) and may
    // be replaced by the value the store assigns or already holds. < 0 error, anything else success.
    virtual int add(unsigned long long parentValue, int flags, const char* name, unsigned long long* value,
                    void* reserved) = 0;
    // Called once after the cache had to drop everything to recover from a failed allocation.
    virtual void fragmentationCleanup();
    virtual void caseSensitive();
    virtual void caseInsensitive();

    void setDelimiter(char value) { delimiter = value; }

    // For the implementation's own use; the cache never reads them.
    int (*compare)(const char*, const char*);
    int (*compareN)(const char*, const char*, size_t);
    char delimiter;
    bool caseSensitiveStore;
};
