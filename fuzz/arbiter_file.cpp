// The restore arbiter's file reader and rewrite over arbitrary bytes as the arbiter file: no
// crash; a failed arbitration leaves the file as it was, a finished one leaves only
// well-formed lines ("<pid> <key>", at most 255 characters).
#include "restorearbiter.h"
#include "ScratchFolder.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string& base() {
    static const std::string folder = [] {
        std::string b = fuzzscratch::folder("idxfuzz-arbiter") + "/base";
        mkdir(b.c_str(), 0700);
        return b;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string file = base() + "/" + RESTORE_ARBITER_BASENAME;
    std::string before(reinterpret_cast<const char*>(data), size);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
    RestoreArbiter arbiter(nullptr, nullptr, nullptr);
    int rc = arbiter.processArbiterFile((base() + "/2/11/1700").c_str());
    std::string after = fuzzscratch::readFile(file);
    if (rc < 0) {
        if (after != before) abort();
        return 0;
    }
    std::istringstream lines(after);
    std::string line;
    while (std::getline(lines, line)) {
        size_t blank = line.find(' ');
        if (line.size() > 255 || blank == std::string::npos || blank == 0 ||
            line.find_first_not_of("0123456789") != blank)
            abort();
    }
    if (!after.empty() && after.back() != '\n') abort();
    return 0;
}
