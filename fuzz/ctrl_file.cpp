// The control-file reader over arbitrary file contents: no crash, and a rewrite of what was
// read reads back to the same values.
#include "ctrlfile.h"
#include "ScratchFolder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

static const std::string& folder() { return fuzzscratch::folder("idxfuzz-ctrl"); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string control = folder() + "/Control";
    if (!fuzzscratch::writeFile(control, data, size)) return 0;

    TIdxCtrlFile ctl;
    // Input is dropped only when the check fails and no version was read; a failed check that
    // still left a version goes on to the rewrite.
    if (ctl.checkIndex(folder().c_str()) < 0 && ctl.getVersion() == nullptr) return 0;
    int mode = ctl.getImageMode();
    int flag = ctl.getVsBtypeFlag();
    const char* platform = ctl.getPlatform();
    // Copied before create() runs on the same object, so the later comparison does not rest on the
    // pointer staying valid. A null platform is kept as "".
    std::string keptPlatform = platform ? platform : "";
    char delimiter = ctl.getDelimiter();
    if (ctl.create(folder().c_str()) != 0) return 0;

    TIdxCtrlFile again;
    // Once create() has reported success, failing to open its result is a finding, not a skipped
    // input.
    if (again.open(folder().c_str()) != 0) abort();
    const char* platformAgain = again.getPlatform();
    if (again.getImageMode() != mode || again.getVsBtypeFlag() != flag || again.getDelimiter() != delimiter ||
        keptPlatform != (platformAgain ? platformAgain : ""))
        abort();
    again.close();
    return 0;
}
