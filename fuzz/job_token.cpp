// The job-token parser over arbitrary text: no crash, no read past the 127 characters it may
// look at, and whatever it reads builds a token that reads back to the same fields.
#include "icommon/jobToken.h"
#include "log/RyLogBackend.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (rylog::setFileOutput(false), true); // a million runs, each logging
    (void)quiet;
    std::string token(reinterpret_cast<const char*>(data), size); // cut at the first NUL by the parser
    long long jobId = 0;
    unsigned long phase = 0, attempt = 0, counter = 0;
    if (!parseJobToken(token.c_str(), jobId, phase, attempt, counter)) {
        if (jobId != 0 || phase != 0 || attempt != 0 || counter != 0) abort();
        return 0;
    }
    std::string rebuilt = constructJobToken(jobId, phase, attempt, counter);
    long long jobId2 = 0;
    unsigned long phase2 = 0, attempt2 = 0, counter2 = 0;
    if (rebuilt.size() > 83 || !parseJobToken(rebuilt.c_str(), jobId2, phase2, attempt2, counter2) ||
        jobId2 != jobId || phase2 != phase || attempt2 != attempt || counter2 != counter)
        abort();
    return 0;
}
