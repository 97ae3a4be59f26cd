/*
 * Starts a store with '/' and case-sensitive comparison, and switches both comparison functions
 * and the flag together so that the three agree.
 */
#include "pathcach/TPathStore.h"

#include <cstring>
#include <strings.h>

TPathStore::TPathStore() : compare(strcmp), compareN(strncmp), delimiter('/'), caseSensitiveStore(true) {
    caseSensitive();
}

TPathStore::~TPathStore() {}

void TPathStore::fragmentationCleanup() {}

void TPathStore::caseSensitive() {
    compare = strcmp;
    compareN = strncmp;
    caseSensitiveStore = true;
}

void TPathStore::caseInsensitive() {
    compare = strcasecmp;
    compareN = strncasecmp;
    caseSensitiveStore = false;
}
