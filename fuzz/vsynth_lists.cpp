// The file steps of synthetic-full verification over arbitrary lists, checked against a plain
// model of "streamed minus failed": the caller's failed-files list is read once by its line
// rule (LF ends a line, one CR right before it or before the end of the file is dropped) and
// normalised; every other line is read byte for byte, so a path keeps each CR it holds. The
// collect file comes out sorted in descending byte order, without failed and empty paths.
// Input: two bytes giving the length of the streamed part, the streamed paths (one per LF;
// a NUL is no byte of a streamed path and is left out), then the failed-files list's bytes.
#include "daverudifc/VerifySyntheticFull.h"
#include "log/RyLogBackend.h"

#include "ScratchFolder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos) lf = text.size();
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

// The failed paths as the caller's list gives them.
std::set<std::string> modelFailed(const std::string& list) {
    std::set<std::string> failed;
    for (std::string line : splitLines(list)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = line.substr(0, line.find('\0')); // a path is a C text
        std::string normal;
        fixPath(line.c_str(), normal, '/');
        failed.insert(normal);
    }
    return failed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (rylog::setFileOutput(false), true);
    (void)quiet;
    if (size < 2) return 0;
    const size_t streamedBytes = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    std::string streamed(reinterpret_cast<const char*>(data + 2), streamedBytes);
    streamed.erase(std::remove(streamed.begin(), streamed.end(), '\0'), streamed.end());
    const std::string list(reinterpret_cast<const char*>(data + 2 + streamedBytes), size - 2 - streamedBytes);

    // The collector writes every streamed path as one line.
    const std::vector<std::string> paths = splitLines(streamed);
    std::string collectText;
    for (const std::string& path : paths) collectText += path + "\n";

    const std::string& folder = fuzzscratch::folder("fuzz_vsynth_lists");
    const std::string collect = folder + "/collect", failed = folder + "/failed";
    if (!fuzzscratch::writeFile(collect, collectText) || !fuzzscratch::writeFile(failed, list))
        return 0;
    check(vsynthApplyFailedList(failed.c_str(), collect.c_str(), '/') == 0);

    const std::set<std::string> out = modelFailed(list);
    std::vector<std::string> kept;
    for (const std::string& path : paths)
        if (!path.empty() && !out.count(path)) kept.push_back(path);
    std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
        return std::strcmp(a.c_str(), b.c_str()) > 0;
    });
    std::string expected;
    for (const std::string& path : kept) expected += path + "\n";
    check(fuzzscratch::readFile(collect) == expected);
    check(fuzzscratch::readFile(failed) == list); // the caller's list stays as it was
    return 0;
}
