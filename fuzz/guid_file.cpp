// The GUID-file reader of the synthetic-full stream over arbitrary bytes: no crash, every
// buffer holds at most 32 GUIDs, and each GUID is one line of the file.
#include "remoteIndexOps.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Records each buffer instead of sending it.
class RecordingGuids : public TurboSynthFullGUIDs {
public:
    std::vector<std::vector<std::string>> buffers;

protected:
    COzError transmit(KZMessageBase& message) override {
        if (message.getTagID() == Indexing::Tag_TurboSynthFullBuffer) buffers.push_back(*message.getstringlist(1));
        return COzError::Success();
    }
};

std::string tempFile(const uint8_t* data, size_t size) {
    char path[] = "/tmp/idxfuzz-guids.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) abort();
        done += size_t(n);
    }
    close(fd);
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = tempFile(data, size);
    std::vector<std::string> sent;
    {
        RecordingGuids guids;
        int rc = guids.sendGuidsFromFile(path.c_str());
        guids.flush();
        for (const auto& buffer : guids.buffers) {
            if (buffer.size() > 32) abort();
            sent.insert(sent.end(), buffer.begin(), buffer.end());
        }
        if (rc != 0 && rc != -1) abort();
    }
    unlink(path.c_str());
    // Each GUID is (part of) one line: no line ends inside it, and no more GUIDs than lines.
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
    if (sent.size() > lines) abort();
    for (const std::string& guid : sent)
        if (guid.find('\n') != std::string::npos || guid.size() > TurboSynthFullGUIDs::kLineBuffer - 1) abort();
    return 0;
}
