/*
 * Reads and writes the chunk list one line at a time through the helper's public members. setFile
 * attaches a caller's file or one opened here, and reading and appending both need it valid. A
 * read takes the line at the file's current position, splits it with parse, turns the first field
 * into the chunk number and pairs, and keeps the other fields as file names. Appending builds a
 * line from the same members at the end of the file, so a later read has to be positioned by the
 * caller.
 */
#include "ctree/TranLogChunkLineHelper.h"

#include "base/AppendWhole.h"
#include "base/RyClock.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {
const uint64_t kBlock = 65536;
const int kOpenTries = 10;
} // namespace

TCtreeTranLogChunkLineHelper::~TCtreeTranLogChunkLineHelper() { releaseOwned(); }

// Only a file made here is closed and deleted; a caller's file is merely forgotten and must
// outlive its use by the helper. Resetting both members makes a second call harmless.
void TCtreeTranLogChunkLineHelper::releaseOwned() {
    if (ownsFile && file) {
        file->Close();
        delete file;
    }
    file = nullptr;
    ownsFile = false;
}

void TCtreeTranLogChunkLineHelper::setFile(COzFile& caller) {
    releaseOwned();
    file = &caller;
}

// The earlier file is let go first, so after a failure the helper has no file at all. Ten tries
// are made with nine pauses between them.
bool TCtreeTranLogChunkLineHelper::setFile(const char* path) {
    releaseOwned();
    auto* made = new (std::nothrow) COzFile;
    if (!made) return false;
    for (int attempt = 1; attempt <= kOpenTries; ++attempt) {
        if (!made->Open(path, 0x42, 0600).IsError()) {
            file = made;
            ownsFile = true;
            return true;
        }
        if (attempt < kOpenTries) OZSLEEP_InTeRnAl(1000, __FILE__, __LINE__);
    }
    delete made;
    return false;
}

// A quote opens a field whose first byte is taken as it is; the next quote closes it and the
// byte behind it is skipped. The scan never passes the end of the line.
bool TCtreeTranLogChunkLineHelper::parse(const std::string& line, std::list<std::string>& fields) {
    size_t i = 0, n = line.size();
    while (i < n) {
        if (line[i] != '"') {
            ++i;
            continue;
        }
        size_t start = i + 1;
        if (start >= n) return false; // opened at the very end
        // The search starts one byte past the field's first, so an empty field cannot be
        // expressed: in "" "x" the first field comes out as a quote and a space. For "7 a!b" "f1"
        // the closing quotes are at 6 and 11, giving 7 a!b and f1.
        size_t close = line.find('"', start + 1);
        if (close == std::string::npos) return false;
        fields.push_back(line.substr(start, close - start));
        i = close + 2;
    }
    return true;
}

bool TCtreeTranLogChunkLineHelper::fail(const char*) {
    fileNames.clear();
    pairs.clear();
    chunkId = 0;
    return false;
}

// False means the end of the file, an error or a malformed line. A line whose last quote is not
// closed also gives false, yet the fields found before it are still stored. The restart text is
// empty after every call; what the line held of it goes into the pairs.
bool TCtreeTranLogChunkLineHelper::readNextLineAndParse() {
    restartString.clear();
    if (!usable()) return false;
    fileNames.clear();
    pairs.clear();
    chunkId = 0;

    int64_t position = 0;
    uint64_t size = 0;
    if (file->Tell(&position).IsError()) return fail("Error - Tell");
    if (file->Size(&size).IsError()) return fail("Error - getsize");
    if (position < 0 || static_cast<uint64_t>(position) >= size) return fail(nullptr);

    std::unique_ptr<char[]> block(new (std::nothrow) char[kBlock + 1]);
    if (!block) return fail(nullptr);
    std::string line;
    line.reserve(kBlock);
    uint64_t at = static_cast<uint64_t>(position);
    size_t lineEnd = std::string::npos;
    while (lineEnd == std::string::npos && at < size) {
        uint64_t want = kBlock, got = 0;
        std::memset(block.get(), 0, kBlock + 1);
        if (file->Read(block.get(), want, &got).IsError()) return fail("Error - read");
        // A short read is accepted only if it ends exactly at the size taken above: with 70000
        // bytes read from 0, the second block brings 4464. A read of nothing before that point
        // fails, so the loop cannot spin.
        if (got != want && at + got != size) return fail("Error - read size mismatch");
        size_t before = line.size();
        line.append(block.get(), got);
        at += got;
        for (size_t k = before; k < line.size(); ++k)
            if (line[k] == '\n' || line[k] == 0) {
                lineEnd = k;
                break;
            }
    }
    // Blocks run past the line, so the position is set back to just behind its terminator: start
    // 100 and terminator at index 40 give 141. This comes before the content is checked, so the
    // next call moves on past a bad line.
    uint64_t next = lineEnd == std::string::npos ? size : position + lineEnd + 1;
    if (lineEnd != std::string::npos) line.resize(lineEnd);
    file->Seek(static_cast<int64_t>(next), 0);

    if (line.empty() || line[0] != '"') return fail("Error - string is not started from double quote");
    std::list<std::string> fields;
    bool complete = parse(line, fields);
    if (!fields.empty()) {
        // The added space guarantees that the search for one below succeeds even when the field is
        // a bare number.
        std::string first = fields.front() + " ";
        fields.pop_front();
        if (first.empty() || !std::isdigit(static_cast<unsigned char>(first[0]))) return fail("Invalid chunkId");
        unsigned long long id = 0;
        if (std::sscanf(first.c_str(), "%llu", &id) != 1) return fail("Invalid chunkId");
        chunkId = id;
        size_t space = first.find(' ');
        std::string rest = first.substr(space + 1);
        size_t from = 0;
        // The text behind the number in "7  a!1 b!2" splits into empty pieces, which are dropped,
        // and the pairs a=1 and b=2. The first '!' divides a piece, so a value may contain more of
        // them; a repeated key keeps its last value.
        while (from <= rest.size()) {
            size_t to = rest.find(' ', from);
            if (to == std::string::npos) to = rest.size();
            std::string piece = rest.substr(from, to - from);
            size_t bang = piece.find('!');
            if (piece.size() >= 2 && bang != std::string::npos) pairs[piece.substr(0, bang)] = piece.substr(bang + 1);
            from = to + 1;
        }
        fileNames.assign(fields.begin(), fields.end());
    }
    return complete;
}

// Names may contain spaces because each has its own quotes, while a space in a key or value would
// split the pair. Pairs are checked even when a restart text will be written in their place.
bool TCtreeTranLogChunkLineHelper::representable() const {
    auto plain = [](const std::string& s) { return s.find_first_of("\"\n") == std::string::npos; };
    if (!plain(restartString)) return false;
    for (const auto& [key, value] : pairs)
        if (key.empty() || value.empty() || !plain(key) || !plain(value) || key.find_first_of(" !") != std::string::npos ||
            value.find(' ') != std::string::npos)
            return false;
    for (const std::string& name : fileNames)
        if (name.empty() || !plain(name)) return false;
    return true;
}

// A restart text, if set, replaces the pairs. Chunk 7 with the pair a=1 and the file f1 becomes "7
// a!1" "f1".
bool TCtreeTranLogChunkLineHelper::serializeAndAppend() {
    if (!usable()) return false;
    // There is no escaping in the format: a quote or a newline in a field would forge fields
    // or lines, so such state is refused rather than written.
    if (!representable()) return false;
    char id[32];
    std::snprintf(id, sizeof id, "%llu ", static_cast<unsigned long long>(chunkId));
    std::string line = "\"";
    line += id;
    if (!restartString.empty()) {
        line += restartString;
    } else {
        for (const auto& [key, value] : pairs) line += " " + key + "!" + value;
    }
    line += "\"";
    for (const std::string& name : fileNames) line += " \"" + name + "\"";
    line += "\n";
    // Other writers of the list (other tables, other processes) add theirs under the same lock.
    // The seek drops what the file object read ahead; the line then goes on through its descriptor.
    if (file->Seek(0, 2).IsError()) return false;
    return appendwhole::appendTo(file->handle(), line) == 0;
}

bool TCtreeTranLogChunkLineHelper::truncateFile() {
    if (!usable()) return true;
    return !file->Truncate(-1).IsError();
}

// Keys play no part, and having no pairs counts as unequal. Reading a line clears the restart
// text, so it must be set after the read and before this call.
bool TCtreeTranLogChunkLineHelper::isRestartStringsEqual(const char*) const {
    if (pairs.empty()) return false;
    for (const auto& [key, value] : pairs)
        if (restartString.find(value) == std::string::npos) return false;
    return true;
}
