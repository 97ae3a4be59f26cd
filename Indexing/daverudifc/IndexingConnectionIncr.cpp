// IndexingConnection: incremental directory changes. A bracket of lines opens with its first
// line and ends with endIncrDirChange, which every other sending operation calls first, so
// records and directory changes reach the indexing side in the order given. Buffer mode sends
// the lines in 2048-byte buffers (0x0E000205) over the version-1 connection, holding a shared
// connection from the opening message to the last one; file mode writes them to a local file
// that the end of the bracket uploads into the job's index-cache folder.
#include "daverudifc/IndexingConnection.h"

#include "daverudifc/UIMessage.h"

#include "base/LineText.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace {
// Bytes of lines a buffer carries (of its 2044 bytes of text room).
constexpr uint32_t kIncrLineRoom = 2040;
constexpr uint16_t kLastOfBracket = 0x1;
} // namespace

int IndexingConnection::sendIncrBuffer(bool keepLock) {
    UIConnection* connection = uiConnection.get();
    if (!connection) {
        debug(1, "no update-index connection");
        return -1;
    }
    FSIIncrDirChange record;
    record.jobId = uint64_t(uiConnection.getJobId());
    record.flag = incrBuffer->flag;
    record.used = incrBuffer->used;
    record.text = incrBuffer->text;
    UIMessageIncrDirChange message(&record);
    return connection->send(&message, keepLock) ? -1 : 0;
}

bool IndexingConnection::incrPathFitsLine(const char* path, size_t pathLength, bool child) {
    if (!linetext::fitsOneLine(path, pathLength)) {
        // Its line break would end the line early and make the rest read as a folder of its own.
        debug(1, "sendIncrDirChange: refused a path of %u bytes holding a line break, starting [%.*s]\n",
              unsigned(pathLength), linetext::shownPrefix(path, pathLength), path);
    } else if (!child && pathLength > 0 && path[0] == '\t') {
        // The tab that marks a child line would make this folder read as a child of the one before.
        debug(1, "sendIncrDirChange: refused a folder path of %u bytes led by a tab\n", unsigned(pathLength));
    } else {
        return true;
    }
    entryRefused = true;
    return false;
}

int IndexingConnection::sendIncrDirChange(const char* path, bool child) {
    if (!dirChangeFile.empty()) return sendIncrDirChange(path, child, dirChangeFile.c_str());
    if (!initialized) {
        debug(1, "sendIncrDirChange: no child\n");
        return -1;
    }
    // Buffer mode needs the version-1 connection; index version 2 has none.
    if (indexingV2 || !uiConnection.get()) {
        debug(1, "sendIncrDirChange: no update-index connection for buffer mode\n");
        return -1;
    }
    if (!path) {
        debug(1, "sendIncrDirChange: no path\n");
        return -1;
    }
    const size_t pathLength = std::strlen(path);
    if (!incrPathFitsLine(path, pathLength, child)) return -1;
    debug(3, "sendIncrDirChange '%s' %d\n", path, int(child));

    if (!incrDirChangeActive || !incrBuffer) {
        if (flushBuffer() != 0) {
            debug(1, "sendIncrDirChange: flushBuffer failed");
            return -1;
        }
        incrBuffer.reset(new (std::nothrow) IncrDirChangeBuffer());
        if (!incrBuffer) {
            debug(1, "sendIncrDirChange('%s', %d): no memory\n", path, int(child));
            return -1;
        }
        debug(3, "entering incremental dchange mode");
        if (sendIncrBuffer(true) != 0) {
            incrBuffer.reset();
            return -1;
        }
        incrDirChangeActive = true;
    }

    debug(3, "sendIncrDirChange: strlen %d child %d\n", int(pathLength), int(child));
    const size_t len = pathLength + 1 + (child ? 1 : 0);
    if (incrBuffer->used + len > kIncrLineRoom && flushIncrDirChange() < 0) {
        debug(1, "sendIncrDirChange('%s', %d): flush failed\n", path, int(child));
        return -1;
    }
    if (incrBuffer->used + len > kIncrLineRoom) {
        debug(1, "sendIncrDirChange('%s', %d): overrun\n", path, int(child));
        return -1;
    }
    char* at = incrBuffer->text + incrBuffer->used;
    if (child) *at++ = '\t';
    std::memcpy(at, path, pathLength);
    at[pathLength] = '\n';
    incrBuffer->used = uint16_t(incrBuffer->used + len);
    return 0;
}

int IndexingConnection::sendIncrDirChange(const char* path, bool child, const char* fileName) {
    if (!path) {
        debug(1, "sendIncrDirChange: no path\n");
        return -1;
    }
    const size_t pathLength = std::strlen(path);
    if (!incrPathFitsLine(path, pathLength, child)) return -1;
    if (!incrDirChangeActive) {
        if (flushBuffer() != 0) {
            debug(1, "sendIncrDirChange: flushBuffer failed");
            return -1;
        }
        if (!fileName || !*fileName) {
            debug(1, "Dirchange file name should be set in first pass");
            return -1;
        }
        dirChangeFile = fileName;
        if (dirChangeStream) std::fclose(dirChangeStream);
        dirChangeStream = std::fopen(dirChangeFile.c_str(), "w");
        if (!dirChangeStream) {
            debug(1, "Failed to open file [%s] with error [%d]", dirChangeFile.c_str(), errno);
            return -1;
        }
        incrDirChangeActive = true;
        incrFileLost = false;
    }
    if (incrFileLost) {
        debug(1, "sendIncrDirChange: dirchange file [%s] lost lines; its bracket has failed", dirChangeFile.c_str());
        return -1;
    }
    if (!dirChangeStream) {
        // The bracket's file was closed by an end whose upload failed; its lines are final.
        debug(1, "sendIncrDirChange: dirchange file [%s] is closed, waiting for its upload", dirChangeFile.c_str());
        return -1;
    }
    // The lines wait in the stream's buffer: a failed write may have dropped lines already
    // answered 0, or left half a line, so the file can never be handed on as the bracket's.
    if ((child && std::fputc('\t', dirChangeStream) == EOF) ||
        std::fwrite(path, 1, pathLength, dirChangeStream) != pathLength || std::fputc('\n', dirChangeStream) == EOF) {
        debug(1, "sendIncrDirChange:Failed to write line [%s] to file [%s]", path, dirChangeFile.c_str());
        incrFileLost = true;
        return -1;
    }
    return 0;
}

int IndexingConnection::flushIncrDirChange() {
    if (!incrDirChangeActive || !incrBuffer) return 0;
    debug(3, "sendIncrDirChange: flush, bytes %u, flag %u\n", unsigned(incrBuffer->used), unsigned(incrBuffer->flag));
    const bool last = (incrBuffer->flag & kLastOfBracket) != 0;
    if (incrBuffer->used == 0 && !last) return 0;
    // The last message of a bracket gives up the hold on a shared connection.
    if (sendIncrBuffer(!last) != 0) return -1;
    incrBuffer->used = 0;
    return 0;
}

int IndexingConnection::endIncrDirChangeFile() {
    if (dirChangeStream) {
        int closed = std::fclose(dirChangeStream);
        dirChangeStream = nullptr;
        if (closed != 0) {
            debug(1, "endIncrDirChange: failed to close dirchange file [%s], errno %d", dirChangeFile.c_str(), errno);
            incrFileLost = true;
        }
    }
    if (incrFileLost) {
        // Lines answered 0 may be missing from the file: it is never handed on as complete,
        // and the bracket stays open and failed, so every later end fails as well.
        debug(1, "endIncrDirChange: dirchange file [%s] lost lines, not sent", dirChangeFile.c_str());
        return -1;
    }
    Indexing::SendDirChangeReq request;
    request.setint64(1, uiConnection.getJobId());
    request.setstring(2, dirChangeFile);
    if (uploadFilesToIndexCacheDir(request, snMangledHostName, nullptr) < 0) {
        debug(1, "endIncrDirChange: failed to send dirchange file [%s]", dirChangeFile.c_str());
        return -1;
    }
    return 0;
}

int IndexingConnection::endIncrDirChange() {
    if (!incrDirChangeActive) return 0;
    debug(3, "endIncrDirChange\n");
    if (incrBuffer) {
        incrBuffer->flag |= kLastOfBracket;
        if (flushIncrDirChange() < 0) {
            debug(1, "endIncrDirChange: flushIncrDirChange failed\n");
            return -1;
        }
        incrBuffer.reset();
    } else if (endIncrDirChangeFile() < 0) {
        // File mode: the bracket stays open with its file closed; the next end uploads it again.
        return -1;
    }
    incrDirChangeActive = false;
    return 0;
}
