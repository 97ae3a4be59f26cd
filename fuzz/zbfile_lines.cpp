// Line reads of ZBFile over arbitrary file content, checked against a plain model of the line
// rules: LF ends a line, one CR right before it (or before the end of the file) is dropped
// (getExactLine keeps it), a line longer than the buffer is cut and its rest skipped. Input:
// buffer size byte, read buffer size byte, then the file's bytes.
#include "idxport/ZBFile.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The lines the rules give, in order; without `dropCr` (getExactLine) every CR stays.
std::vector<std::string> modelLines(const std::string& content, bool dropCr) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t lf = content.find('\n', start);
        bool last = lf == std::string::npos;
        std::string line = content.substr(start, last ? std::string::npos : lf - start);
        if (dropCr && !line.empty() && line.back() == '\r') line.pop_back();
        if (last && line.empty()) break; // only a CR before the end: no line
        lines.push_back(line);
        if (last) break;
        start = lf + 1;
    }
    return lines;
}

int openContent(const uint8_t* data, size_t size) {
    int fd = memfd_create("lines", 0);
    if (fd < 0) return -1;
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return -1;
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    unsigned long lineSize = data[0] % 64 + 1;
    unsigned int bufSize = data[1] % 64 + 1;
    std::string content(reinterpret_cast<const char*>(data + 2), size - 2);

    for (bool exact : {false, true}) {
        int fd = openContent(data + 2, size - 2);
        if (fd < 0) return 0;
        ZBFile file;
        file.setHandles(fd, fd, sfOpenRead);
        check(file.setBufSize(bufSize) == 0);
        std::vector<char> buffer(lineSize + 1, '#');
        auto read = [&] {
            return exact ? file.getExactLine(buffer.data(), lineSize) : file.getLine(buffer.data(), lineSize);
        };
        for (const std::string& expected : modelLines(content, !exact)) {
            int r = read();
            std::string got(buffer.data()); // up to a NUL of the content
            bool cut = expected.size() > lineSize - 1;
            std::string want = expected.substr(0, lineSize - 1);
            want = want.substr(0, want.find('\0'));
            check(r == (cut ? -1 : 1));
            check(!cut || file.getLastError() == -2);
            check(got == want);
        }
        check(read() == 0);
        check(file.getCurOffset() == static_cast<long long>(content.size()));
        file.close();
    }

    int fd = openContent(data + 2, size - 2);
    if (fd < 0) return 0;
    ZBFile wide;
    wide.setHandles(fd, fd, sfOpenRead);
    check(wide.setBufSize(bufSize) == 0);
    std::vector<wchar_t> wbuffer(lineSize + 1, L'#');
    for (size_t calls = 0; calls <= content.size(); ++calls) {
        int r = wide.getLineW(wbuffer.data(), lineSize);
        check(std::wcslen(wbuffer.data()) <= lineSize - 1);
        if (r == 0) break;
    }
    check(wide.getLineW(wbuffer.data(), lineSize) == 0);
    wide.close();
    return 0;
}
