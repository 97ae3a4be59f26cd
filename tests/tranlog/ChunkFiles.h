// Chunk files for the transaction-log tests: a reader that splits a chunk written on this
// machine into its header and lines, and a builder of chunks by hand in either byte order.
#pragma once

#include "ctree/tranlog_format.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tltest {

struct Line {
    size_t offset; // of the line header in the file
    int32_t fieldCount;
    int type;
    std::vector<std::string> fields;
};

struct Chunk {
    bool complete = false; // every byte accounted for by the header and whole lines
    std::string magic;
    uint32_t byteOrder = 0;
    char status = 0;
    int64_t created = 0;
    std::vector<Line> lines;

    std::vector<int> types() const {
        std::vector<int> out;
        for (const Line& line : lines) out.push_back(line.type);
        return out;
    }
};

// Reads a chunk in this machine's byte order.
inline Chunk readChunk(const std::string& bytes) {
    Chunk chunk;
    if (bytes.size() < 24) return chunk;
    chunk.magic = bytes.substr(0, 8);
    memcpy(&chunk.byteOrder, bytes.data() + 8, 4);
    chunk.status = bytes[12];
    memcpy(&chunk.created, bytes.data() + 16, 8);
    size_t at = 24;
    while (at + 8 <= bytes.size()) {
        Line line;
        line.offset = at;
        memcpy(&line.fieldCount, bytes.data() + at, 4);
        line.type = static_cast<unsigned char>(bytes[at + 4]);
        at += 8;
        for (int32_t i = 0; i < line.fieldCount; ++i) {
            int32_t length = 0;
            if (at + 4 > bytes.size()) return chunk;
            memcpy(&length, bytes.data() + at, 4);
            at += 4;
            if (length < 0 || at + static_cast<size_t>(length) > bytes.size()) return chunk;
            line.fields.push_back(bytes.substr(at, static_cast<size_t>(length)));
            at += static_cast<size_t>(length);
        }
        chunk.lines.push_back(line);
    }
    chunk.complete = at == bytes.size();
    return chunk;
}

// Whether the chunk file at `path` is marked where the disk refused one of its lines (not the mark
// a log begun anew begins with).
inline bool markedLost(const std::string& path) {
    for (const Line& line : readChunk(idxtest::readFile(path)).lines)
        if (line.type == kTranLogLinesLost &&
            !(line.fields.size() == 1 && line.fields[0] == std::string(kTranLogBegunAnew, sizeof kTranLogBegunAnew)))
            return true;
    return false;
}

inline int32_t intOf(const std::string& field) {
    int32_t value = 0;
    memcpy(&value, field.data(), field.size() < 4 ? field.size() : 4);
    return value;
}

inline std::string textField(const char* text) { return std::string(text, strlen(text) + 1); }

// Builds a chunk by hand; every integer it writes, and the numbers put into images with
// `number`, are in the chosen byte order.
class ChunkBuilder {
public:
    explicit ChunkBuilder(bool bigEndian, char status = 'C', int64_t created = 1700000000)
        : big(bigEndian) {
        bytes.append("IDXTrn10", 8);
        put(static_cast<uint32_t>(0x12345678));
        bytes.push_back(status);
        bytes.append(3, '\0');
        put(static_cast<uint64_t>(created));
    }

    // A value of `width` bytes in the chunk's order, for fields and images alike.
    std::string number(uint64_t value, int width) const {
        std::string out(static_cast<size_t>(width), '\0');
        for (int i = 0; i < width; ++i) {
            int shift = 8 * (big ? width - 1 - i : i);
            out[static_cast<size_t>(i)] = static_cast<char>((value >> shift) & 0xff);
        }
        return out;
    }
    std::string intField(int32_t value) const { return number(static_cast<uint32_t>(value), 4); }

    ChunkBuilder& line(int type, const std::vector<std::string>& fields) { return lineCounted(type, static_cast<int32_t>(fields.size()), fields); }
    // A line whose header announces `count` fields whatever it holds.
    ChunkBuilder& lineCounted(int type, int32_t count, const std::vector<std::string>& fields) {
        put(static_cast<uint32_t>(count));
        bytes.push_back(static_cast<char>(type));
        bytes.append(3, '\0');
        for (const std::string& field : fields) {
            put(static_cast<uint32_t>(field.size()));
            bytes += field;
        }
        return *this;
    }
    // A field with a length of its own (a lie, for malformed lines).
    ChunkBuilder& rawLength(int32_t length) {
        put(static_cast<uint32_t>(length));
        return *this;
    }
    ChunkBuilder& raw(const std::string& data) {
        bytes += data;
        return *this;
    }

    const std::string& str() const { return bytes; }

private:
    template <typename T>
    void put(T value) {
        bytes += number(static_cast<uint64_t>(value), static_cast<int>(sizeof(T)));
    }

    bool big;
    std::string bytes;
};

} // namespace tltest
