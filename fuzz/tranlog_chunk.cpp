// Chunk files of a table's transaction log, as the playback meets them: dumped as text and
// replayed into a fresh table. Whatever the bytes, no crash, no hang, and every run ends with one
// of the playback's statuses. The first byte names the kind of table the log belongs to (its low
// two bits) and whether the dump shows the fields (bit 2); the rest is the chunk file.
#include "ctree.h"
#include "ScratchFolder.h"
#include "tests/tranlog/LogTableKinds.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

static const std::string& folder() { return fuzzscratch::folder("idxfuzz-tranlog"); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The working folder of the process, taken before any input ran.
    static char start[4096];
    static bool known = getcwd(start, sizeof start) != nullptr;
    static const char* const names[] = {"t", "v", "p", "t"};
    const char* name = names[data[0] & 3];
    bool verbose = (data[0] & 4) != 0;
    std::string chunk = folder() + "/" + name + "_0001.trn";
    if (!fuzzscratch::writeFile(chunk, data + 1, size - 1)) return 0;
    static FILE* sink = fopen("/dev/null", "w");

    Probe<FixedTable> caller;
    int dumped = caller.TranLog_PlayTransactions(name, folder().c_str(), 0, nullptr, true, sink, nullptr, verbose,
                                                 false, nullptr);
    if (dumped != 0 && dumped != 1) abort();
    int played = caller.TranLog_PlayTransactions(name, folder().c_str(), 0, "out", false, sink, logTableFactory, false,
                                                 false, nullptr);
    if (played != 0 && played != 1 && played != 3 && played != 4 && played != 5) abort();
    unlink(chunk.c_str());
    // A replayed SetCwd without its RestoreCwd leaves the process in the log's folder.
    if (known && chdir(start) != 0) abort();
    return 0;
}
