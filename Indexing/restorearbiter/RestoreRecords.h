// The restore process's records that its restore hook receives, with the fields the hook reads.
#pragma once

#include <cstdint>
#include <string>

// One restore message.
struct FclRestoreMsg {
    uint64_t code = 0;
};

// The restore's settings: the index cache folder and the option bits.
struct FSRSetParams {
    std::string indexCacheDir;
    uint64_t reserved = 0;
    uint64_t options = 0;
};

// Records the hook is handed but does not read.
struct FSRInitData {};
struct FSRSrcPath {};
