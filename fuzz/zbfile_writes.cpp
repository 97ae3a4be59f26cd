// Buffered writes of ZBFile with cuts back to an earlier offset, against a model of the file: a
// string that every write appends to and every cut shortens. After each step the logical offset is
// the model's length; at the end the file holds the model's bytes. Input: a program of steps.
#include "idxport/ZBFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

[[noreturn]] void differs(const char* what, size_t step) {
    std::fprintf(stderr, "%s differs from the model at step %zu\n", what, step);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("writes", 0);
    if (fd < 0) return 0;
    std::string model;
    long long mark = 0;
    {
        ZBFile file;
        file.setHandles(fd, fd, sfOpenReadWrite);
        size_t at = 0;
        for (size_t step = 0; at < size; ++step) {
            const uint8_t op = data[at++];
            const size_t arg = at < size ? data[at++] : 0;
            switch (op % 7) {
            case 0:
            case 1: {   // a write of the next `arg` bytes (of up to 255 times 16 bytes for a long one)
                const size_t n = std::min(op % 7 == 1 ? arg * 16 : arg, size - at);
                if (file.bufWrite(reinterpret_cast<const char*>(data + at), n) < 0) differs("a write", step);
                model.append(reinterpret_cast<const char*>(data + at), n);
                at += n;
                break;
            }
            case 2:
                if (file.bufWriteFlush() != 0) differs("a flush", step);
                break;
            case 3:
                mark = file.getCurOffset();
                break;
            case 4:   // back to the mark, or to a point `arg` bytes before the end
            case 5: {
                const long long to = op % 7 == 4 ? std::min<long long>(mark, model.size())
                                                 : std::max<long long>(0, (long long)model.size() - (long long)arg);
                if (file.cutBackTo(to) != 0) differs("a cut", step);
                model.resize(size_t(to));
                break;
            }
            default:   // past the end: refused, nothing changes
                if (file.cutBackTo((long long)model.size() + 1 + arg) != -1) differs("a cut past the end", step);
                if (arg % 3 == 0) file.setBufSize(unsigned(arg) + 1);   // pending bytes must survive it
                break;
            }
            if (file.getCurOffset() != (long long)model.size()) differs("the offset", step);
        }
        if (file.bufWriteFlush() != 0) differs("the last flush", size);
    }
    std::string content(model.size() + 1, '\0');
    const ssize_t got = ::pread(fd, &content[0], content.size(), 0);
    ::close(fd);
    if (got != (ssize_t)model.size() || content.compare(0, model.size(), model) != 0) differs("the file", size);
    return 0;
}
