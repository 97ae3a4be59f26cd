// Index metadata buffers over arbitrary bytes, handed over in pieces.
//
// Input: byte 0 picks 1 to 3 cut points (its value mod 3, plus 1); each of the next bytes
// places one cut (its value / 256 of the rest); the rest is the buffer. Every piece is copied
// into a block of exactly its size, so that a read past it is a sanitizer finding. The pieces
// go, in order, to one codec object through the multi-record parse, to another through the
// message-level parse, and to a third through the one-record parse, which must hand out only
// values that lie inside the bytes it names, NUL within, strlen + 1 = the value length.
#include "daverudifc.h"
#include "log/RyLogBackend.h"
#include "xml/IdxMetadata.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void checkValue(void* block, unsigned int length, const IndexMetaDataStruct& header, const char* value) {
    const char* begin = static_cast<const char*>(block);
    if (value < begin + idxmeta::kRecordHeaderSize || value > begin + length) abort();
    const size_t room = static_cast<size_t>(begin + length - value);
    if (header.valueLength == 0 || header.valueLength > room) abort();
    if (std::strlen(value) + 1 != header.valueLength) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (rylog::setFileOutput(false), true); // every damaged input logs
    (void)quiet;
    if (size < 1) return 0;
    const size_t cutCount = 1 + data[0] % 3;
    if (size < 1 + cutCount) return 0;
    const uint8_t* body = data + 1 + cutCount;
    const size_t bodySize = size - 1 - cutCount;
    std::vector<size_t> cuts = {0, bodySize};
    for (size_t i = 0; i < cutCount; ++i) cuts.push_back(bodySize * data[1 + i] / 256);
    std::sort(cuts.begin(), cuts.end());

    IndexMetaDataHelper records, messages, single;
    ParseBufferParams recordParams, messageParams;
    IdxMetadata::IdxMetaData metadata;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const size_t length = cuts[i + 1] - cuts[i];
        std::vector<unsigned char> piece(body + cuts[i], body + cuts[i + 1]);

        recordParams.buffer = piece.data();
        recordParams.length = static_cast<unsigned int>(length);
        const size_t before = recordParams.values.size();
        const int rc = records.parseBuffer(recordParams);
        if (rc != 0 && rc != -1) abort();
        if (recordParams.headers.size() != recordParams.values.size()) abort();
        for (size_t k = before; k < recordParams.values.size(); ++k)
            if (std::strlen(recordParams.values[k].c_str()) + 1 != recordParams.headers[k].valueLength) abort();

        messageParams.buffer = piece.data();
        messageParams.length = static_cast<unsigned int>(length);
        const int messageRc = messages.parseBuffer(messageParams, metadata);
        if (messageRc != 0 && messageRc != -1) abort();

        void* block = piece.data();
        unsigned int blockLength = static_cast<unsigned int>(length);
        IndexMetaDataStruct header;
        const char* value = nullptr;
        if (single.parseBuffer(block, blockLength, header, value) == 0) checkValue(block, blockLength, header, value);
    }
    return 0;
}
