// The text sort against a model: the file's lines (a last line without its line end gets one),
// in byte order, ascending or descending. Small runs make the sort spill and merge; a long line
// repeats input bytes past the merge's line buffer; a top-N sort keeps the first N lines of that
// order. Input: flags byte, then the lines ('\n' ends a line; NUL is no line byte, and a long-line
// marker 0x01 repeats its next byte 5,000 times, three times at most).
#include "base/BatchSort.h"
#include "icommon/TextSort.h"

#include "ScratchFolder.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void differs(const char* what) {
    std::fprintf(stderr, "%s differs from the model\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = fuzzscratch::madeFolder("text_sort");
    if (size == 0 || size > 4096) return 0;
    const uint8_t flags = data[0];
    std::string text;
    int longLines = 0;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) continue;
        if (data[i] == 1 && i + 1 < size && longLines++ < 3) text.append(5000, data[++i] ? char(data[i]) : 'x');
        else text += char(data[i]);
    }
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const bool ascending = flags & 1;
    std::sort(lines.begin(), lines.end());
    if (!ascending) std::reverse(lines.begin(), lines.end());
    std::string want;
    for (const std::string& line : lines) want += line + "\n";

    const std::string in = folder + "/in", out = folder + "/out";
    if (!fuzzscratch::writeFile(in, text)) return 0;
    if (flags & 2) {
        // Top N through the in-place road: the first N lines of the order, or the file as it was
        // when a kept line cannot be copied whole (past the copy's line buffer, or ending in CR).
        const int topN = 1 + (flags >> 2) % 8;
        std::string top;
        bool copyable = true;
        for (size_t i = 0; i < lines.size() && i < size_t(topN); ++i) {
            top += lines[i] + "\n";
            copyable = copyable && lines[i].size() < 4095 && (lines[i].empty() || lines[i].back() != '\r');
        }
        if (!copyable) return 0;
        const int rc = sortAndReplaceEx(in.c_str(), BatchSortEngineOrderPlain, topN, ascending, false, 1, ",", 0, 0);
        if (rc != 0 || fuzzscratch::readFile(in) != top) differs("a top-N sort");
        return 0;
    }
    BatchSort engine;
    engine.setRunBytes(64 + (flags >> 2) * 16);   // many runs, spilled and merged
    std::string inPath = in, outPath = out, work = folder;
    if (engine.init(inPath.data(), outPath.data(), work.data(), ascending, 1, 1, 0) != 0 || engine.sort() != 0)
        differs("a sort's result");
    if (fuzzscratch::readFile(out) != want) differs("a sort");
    return 0;
}
