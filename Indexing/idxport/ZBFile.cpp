/*
 * Reads and writes one file through a read buffer and a write buffer, reads it line by line in
 * bytes or wide characters, and locks it as a whole. A file comes in through open() or as
 * descriptors adopted by setHandles(). The raw read() and write() advance position, and
 * getCurOffset() corrects it by the bytes waiting in either buffer. Buffered bytes go out when the
 * buffer fills and on a flush, seek(), unlock() or close(), so an error may show long after the
 * bufWrite() that took the data. Failures are kept in lastError as an errno or a ZBFILE_ERR_ code.
 */
#include "idxport/ZBFile.h"
#include "base/ConfinedOpen.h"
#include "base/RecordLock.h"
#include "base/StorageFaults.h"

#include "base/OzFdset.h"
#include "base/RyClock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/time.h>
#include <type_traits>
#include <unistd.h>

namespace {

const unsigned int kDefaultBufSize = 1024;
// Stands in when open() is given permissions 0, as lockCurrent() does on a reopen.
const int kDefaultPermissions = 0744;
const unsigned int kOpenRetrySleepMs = 1000;
// Bounds the loop in lock(), where a try ended by EINTR is repeated without any sleep.
const long kLockTries = 500000;

} // namespace

// The allocations do not throw: a null buffer is reported later as ZBFILE_ERR_NOBUFFER by open()
// and the buffered calls. bufSize is the part of a buffer in use and bufCapacity what is
// allocated; they part when setBufSize() shrinks the buffer.
ZBFile::ZBFile()
    : lastError(0), openFlag(0), mode(sfOpenRead), lockedFlag(0), adoptedFlag(0), position(0),
      readBuffer(new (std::nothrow) char[kDefaultBufSize]), writeBuffer(new (std::nothrow) char[kDefaultBufSize]),
      bufSize(kDefaultBufSize), bufCapacity(kDefaultBufSize), readCursor(readBuffer), readAhead(0), writeFill(0),
      readHandle(-1), writeHandle(-1), primaryHandle(-1) {}

ZBFile::~ZBFile() {
    // With the lock held, unlock() writes out what waits while the lock still covers it.
    if (lockedFlag) unlock();
    else bufWriteFlush();
    // Adopted descriptors stay open here, but an explicit close() does close them.
    if (openFlag && !adoptedFlag) close();
    delete[] readBuffer;
    delete[] writeBuffer;
}

// Opens the path, sleeping one second before each retry whatever the error was: with retries 3
// there are up to four attempts and three seconds of sleep. An object that is already open is
// refused, so its descriptor is not lost.
int ZBFile::open(const char* newPath, sfOpenMode_t newMode, unsigned int retries, int permissions) {
    if (openFlag) {
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    path = newPath ? newPath : "";
    if (!readBuffer || !writeBuffer) {
        lastError = ZBFILE_ERR_NOBUFFER;
        return -1;
    }
    int flags;
    switch (newMode) {
    case sfOpenRead: flags = O_RDONLY; break;
    case sfOpenWrite: flags = O_WRONLY; break;
    case sfOpenReadWrite: flags = O_RDWR; break;
    case sfOpenCreate: flags = O_RDWR | O_CREAT; break;
    case sfOpenExclusiveCreate: flags = O_RDWR | O_CREAT | O_EXCL; break;
    default: lastError = ZBFILE_ERR_BADMODE; return -1;
    }
    if (!newPath) {
        lastError = EFAULT;
        return -1;
    }
    mode_t permissionBits = static_cast<mode_t>(permissions ? permissions : kDefaultPermissions);
    int fd;
    while ((fd = confinedOn ? confined::openFile(confinedRoot, path, flags, permissionBits)
                          : ::open(path.c_str(), flags, permissionBits)) < 0) {
        int err = errno;
        if (retries == 0) {
            lastError = err;
            return -1;
        }
        OZSLEEP_InTeRnAl(kOpenRetrySleepMs, __FILE__, __LINE__);
        --retries;
    }
    // The read-write modes share one descriptor between both handles, and close() compares them to
    // avoid closing it twice. The side a mode does not allow stays -1.
    readHandle = newMode == sfOpenWrite ? -1 : fd;
    writeHandle = newMode == sfOpenRead ? -1 : fd;
    primaryHandle = fd;
    openFlag = 1;
    mode = newMode;
    lockedFlag = 0;
    adoptedFlag = 0;
    return 0;
}

// Takes over descriptors opened elsewhere. Adopted ones may be replaced by another call, which
// does not close them, but a file this object opened itself must be closed first.
int ZBFile::setHandles(int newReadHandle, int newWriteHandle, sfOpenMode_t newMode) {
    if (openFlag && !adoptedFlag) {
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    openFlag = 1;
    mode = newMode;
    adoptedFlag = 1;
    lockedFlag = 0;
    readHandle = newReadHandle;
    writeHandle = newWriteHandle;
    // seek(), lock() and isPathCurrent() work on this one: the read handle unless the mode is
    // write-only.
    primaryHandle = newMode == sfOpenWrite ? newWriteHandle : newReadHandle;
    return 0;
}

// Flushes before unlocking, so the last bytes go out under the lock, and unlocks before the
// descriptors are gone. A failed flush still closes the file but makes the result -1. When closing
// one of two separate handles fails, openFlag stays set and a second close() goes on with the
// other. Closing what is not open succeeds.
int ZBFile::close() {
    if (!openFlag) return 0;
    int result = bufWriteFlush() == 0 ? 0 : -1;
    // What could not be written belongs to this file: the next file this object opens never
    // gets it.
    dropPending();
    bufReadFlush();
    if (lockedFlag) unlock();
    // A failed close still releases the descriptor on Linux, so a handle is forgotten before
    // it is closed: a second close() must not close a number that may have been reused.
    const int r = readHandle, w = writeHandle;
    if (storagefaults::on()) {
        storagefaults::closing(r);
        storagefaults::closing(w);
    }
    if (r != -1) {
        readHandle = -1;
        if (w == r) writeHandle = -1;
        if (primaryHandle == r) primaryHandle = -1;
        if (::close(r) != 0) {
            lastError = errno;
            return -1;
        }
    }
    if (w != -1 && w != r) {
        writeHandle = -1;
        if (primaryHandle == w) primaryHandle = -1;
        if (::close(w) != 0) {
            lastError = errno;
            return -1;
        }
    }
    openFlag = 0;
    lockedFlag = 0;
    readHandle = writeHandle = primaryHandle = -1;
    return result;
}

bool ZBFile::canRead() const { return openFlag && mode != sfOpenWrite; }
bool ZBFile::canWrite() const { return openFlag && mode != sfOpenRead; }

// Takes bytes straight from the descriptor, past any still waiting in the read buffer. Returns 0
// at the end of the file, and a short read as it comes.
int ZBFile::read(char* buffer, unsigned long size) {
    if (!canRead()) {
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    ssize_t n = ::read(readHandle, buffer, size);
    if (n < 0) {
        lastError = errno;
        return -1;
    }
    position += n;
    return static_cast<int>(n);
}

// Succeeds only when all bytes went out. After a short write position has still moved by the part
// written, which is how writePending() learns where to resume. Waiting buffered bytes are not
// flushed first, so bufWrite() comes here directly only with an empty buffer.
int ZBFile::write(const char* data, unsigned long size) {
    if (!canWrite()) {
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    if (storagefaults::on())
        if (int err = storagefaults::beforeWrite(writeHandle, data, size, -1)) {
            lastError = err;
            return -1;
        }
    ssize_t n = ::write(writeHandle, data, size);
    if (n < 0) {
        lastError = errno;
        return -1;
    }
    position += n;
    if (static_cast<unsigned long>(n) != size) {
        lastError = ZBFILE_ERR_SHORT;
        return -1;
    }
    return static_cast<int>(size);
}

// Serves waiting bytes first, then reads. With bufSize 1024, 200 bytes waiting and 3000 wanted, it
// copies 200 and reads the other 2800 straight into the caller's memory. If a read fails after
// some bytes were delivered, their count is returned and not -1, with the error left in lastError.
int ZBFile::bufRead(char* buffer, unsigned long size) {
    if (!readBuffer) {
        lastError = ZBFILE_ERR_NOBUFFER;
        return -1;
    }
    unsigned long done = 0;
    while (done < size) {
        if (readAhead > 0) {
            unsigned long n = std::min<unsigned long>(readAhead, size - done);
            std::memcpy(buffer + done, readCursor, n);
            readCursor += n;
            readAhead -= static_cast<unsigned int>(n);
            done += n;
            continue;
        }
        if (size - done >= bufSize) {
            // Large requests bypass the buffer.
            int n = read(buffer + done, size - done);
            if (n < 0) return done ? static_cast<int>(done) : -1;
            return static_cast<int>(done + n);
        }
        readCursor = readBuffer;
        int n = read(readBuffer, bufSize);
        if (n < 1) return done ? static_cast<int>(done) : n;
        readAhead = static_cast<unsigned int>(n);
    }
    return static_cast<int>(done);
}

// Fills the buffer, writes it out when full, and sends a large rest directly. With bufSize 1024,
// 1000 bytes waiting and 3000 new ones, 24 complete the buffer, it is written, and the remaining
// 2976 go out in one write. On -1 part of the data may already be buffered or written, so
// repeating the whole call can duplicate it.
int ZBFile::bufWrite(const char* data, unsigned long size) {
    if (!writeBuffer) {
        lastError = ZBFILE_ERR_NOBUFFER;
        return -1;
    }
    unsigned long left = size;
    while (left > 0) {
        if (writeFill > 0 || left < bufSize) {
            // After setBufSize() shrank the buffer, or a flush failed, writeFill can be at or
            // above bufSize. Room is then 0, where a plain unsigned subtraction could wrap and let
            // the copy run past the buffer.
            unsigned long room = writeFill < bufSize ? bufSize - writeFill : 0;
            unsigned long n = std::min(room, left);
            std::memcpy(writeBuffer + writeFill, data, n);
            writeFill += static_cast<unsigned int>(n);
            data += n;
            left -= n;
        }
        // ">=": a buffer made smaller while bytes waited is written out whole.
        if (writeFill >= bufSize && writePending() != 0) return -1;
        if (left >= bufSize) break;
    }
    // The loop leaves a rest only after the buffer has been emptied, so this write cannot overtake
    // older bytes.
    if (left > 0 && write(data, left) < 0) return -1;
    return static_cast<int>(size);
}

int ZBFile::bufWriteFlush() {
    if (writeFill == 0) return 0;
    return writePending();
}

// Sends the bytes from writeDone up to writeFill. If 600 of 1000 go out, writeDone becomes 600 and
// the call fails; the next one starts at byte 600 and sends the last 400.
int ZBFile::writePending() {
    const long long before = position;
    if (write(writeBuffer + writeDone, writeFill - writeDone) < 0) {
        // A short write moved the position by what it wrote: those bytes never go out again.
        if (canWrite() && position > before) writeDone += static_cast<unsigned int>(position - before);
        return -1;
    }
    dropPending();
    return 0;
}

// Forgets the bytes read ahead without moving the descriptor back, so the caller has to set a new
// offset, as seek() does, or be finished with the file.
void ZBFile::bufReadFlush() {
    readCursor = readBuffer;
    readAhead = 0;
}

int ZBFile::seek(long long offset, sfSeekMode_t seekMode) {
    if (!openFlag) {
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    // Waiting bytes belong at the old offset and must be written before the descriptor moves.
    if (bufWriteFlush() != 0) return -1;
    int whence;
    switch (seekMode) {
    case sfSeekStart: whence = SEEK_SET; break;
    case sfSeekCurrent: whence = SEEK_CUR; break;
    case sfSeekEnd: whence = SEEK_END; break;
    default: lastError = ZBFILE_ERR_MISUSE; return -1;
    }
    off_t at = ::lseek(primaryHandle, static_cast<off_t>(offset), whence);
    if (at < 0) {
        lastError = errno;
        return -1;
    }
    position = at;
    // Dropped only once lseek has succeeded, so a failed seek leaves buffered reading where it
    // was.
    bufReadFlush();
    return 0;
}

// Takes back what was written beyond offset, which must lie between 0 and getCurOffset(). With
// position 1000 and 200 bytes waiting, 1100 just shortens the buffer to 100 bytes and leaves the
// file alone, while 900 drops the buffer and truncates the file to 900.
int ZBFile::cutBackTo(long long offset) {
    if (!openFlag || !canWrite() || offset < 0 || offset > getCurOffset()) {
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    if (offset >= position) {
        // Only buffered bytes lie past it: the ones before it still go out with the next write.
        writeFill = writeDone + static_cast<unsigned int>(offset - position);
        if (writeFill == writeDone) dropPending();
        return 0;
    }
    dropPending();
    if (storagefaults::on())
        if (int err = storagefaults::beforeTruncate(writeHandle, static_cast<uint64_t>(offset))) {
            lastError = err;
            return -1;
        }
    // ftruncate does not move the descriptor's offset; without the lseek the next write would
    // leave a gap of zeros behind the cut.
    if (::ftruncate(writeHandle, static_cast<off_t>(offset)) != 0 ||
        ::lseek(writeHandle, static_cast<off_t>(offset), SEEK_SET) < 0) {
        lastError = errno;
        return -1;
    }
    position = offset;
    return 0;
}

// The offset as the caller sees it. With position 4096, writeFill 300 and writeDone 100 it is
// 4296; with position 1024 and 1000 bytes read ahead it is 24.
long long ZBFile::getCurOffset() const {
    if (writeFill > 0) return position + (writeFill - writeDone);
    if (readAhead > 0) return position - readAhead;
    return position;
}

int ZBFile::truncate() {
    if (!openFlag) {
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    // Writes out waiting bytes before the cut, so they cannot reappear in the emptied file, and
    // puts the descriptor at 0 for the next write.
    if (seek(0, sfSeekStart) != 0) return -1;
    if (::ftruncate(primaryHandle, 0) != 0) {
        lastError = errno;
        return -1;
    }
    return 0;
}

// Returns 1 when the lock is granted, 0 when another holder kept it until the timeout, and -1 on
// failure. A timeout of 0 does not wait for a holder. A lock already held is refused, so changing
// between shared and exclusive takes an unlock() first.
int ZBFile::lock(sfLockMode_t lockMode, unsigned long timeoutSeconds) {
    if (!openFlag || lockedFlag) {
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    unsigned long backoffStep = 1, backoffTotal = 0;
    unsigned long busyStep = 1, busyTotal = 0;
    const time_t start = ryclock::now();
    for (long tries = 0; tries < kLockTries; ++tries) {
        short type;
        if (lockMode == sfLockExclusive) type = F_WRLCK;
        else if (lockMode == sfLockShared) type = F_RDLCK;
        else {
            lastError = ZBFILE_ERR_MISUSE;
            return -1;
        }
        // The whole file, however far it grows.
        const int err = recordlock::tryLock(primaryHandle, type);
        if (err == 0) {
            lockedFlag = 1;
            return 1;
        }
        // Set on each failed try: after a 0 return it holds EACCES or EAGAIN, and a grant on a
        // later try does not clear it.
        lastError = err;
        if (err == ENOLCK) {
            // The system ran out of lock records: back off 1, 2, 4 ... 32 s, up to 300 s.
            if (backoffTotal >= 300) return -1;
            OZSLEEP_InTeRnAl(static_cast<unsigned int>(backoffStep * 1000), __FILE__, __LINE__);
            backoffTotal += backoffStep;
            if (backoffStep < 32) backoffStep *= 2;
        } else if (err == EACCES || err == EAGAIN) {
            if (timeoutSeconds == 0) return 0;
            time_t now = ryclock::now();
            // A clock set back to before the start ends the wait, since the unsigned difference
            // would be meaningless.
            if (now < start || static_cast<unsigned long>(now - start) >= timeoutSeconds) return 0;
            unsigned long left = timeoutSeconds - static_cast<unsigned long>(now - start);
            // Short steps at first, longer ones the longer the holder keeps the lock.
            if (busyTotal > 120) busyStep = std::min(left, 10UL);
            else if (busyTotal > 60) busyStep = std::min(left, 5UL);
            else if (busyTotal > 30) busyStep = std::min(left, 2UL);
            OZSLEEP_InTeRnAl(static_cast<unsigned int>(busyStep * 1000), __FILE__, __LINE__);
            busyTotal += busyStep;
        } else if (err != EINTR) {
            return -1;
        }
    }
    lastError = ZBFILE_ERR_LOCKTRIES;
    return -1;
}

// Writes the waiting bytes while the lock still covers them. If that fails the lock is released
// all the same and the result is -1; if the release itself fails, lockedFlag stays set.
int ZBFile::unlock() {
    if (!lockedFlag) {
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    int flushed = bufWriteFlush();
    // Bytes that could not be written under the lock are never written after it is gone.
    if (flushed != 0) dropPending();
    if (const int err = recordlock::tryLock(primaryHandle, F_UNLCK)) {
        lastError = err;
        return -1;
    }
    lockedFlag = 0;
    return flushed == 0 ? 0 : -1;
}

// Locks the file that the path names now. While lock() waited, another process may have put a new
// file at the path, and the lock would then cover the old one; in that case the path is reopened
// and locked again, up to kReplacedRounds rounds. Results are those of lock(), and the timeout
// applies to each round anew. Giving up with ESTALE leaves the file open but unlocked.
int ZBFile::lockCurrent(sfLockMode_t lockMode, unsigned long timeoutSeconds) {
    for (int round = 1;; ++round) {
        int granted = lock(lockMode, timeoutSeconds);
        if (granted != 1 || isPathCurrent()) return granted;
        unlock();
        if (round >= kReplacedRounds) {
            lastError = ESTALE;
            return -1;
        }
        // open() overwrites path and mode, so it gets copies. The mode is used unchanged: with
        // sfOpenExclusiveCreate the reopen fails if a file stands at the path.
        const sfOpenMode_t reopenMode = mode;
        const std::string reopenPath = path;
        close();
        if (open(reopenPath.c_str(), reopenMode, 0, 0) != 0) return -1;
    }
}

// Text and line end are buffered by separate calls, so a failure in the second can leave the text
// without its newline.
int ZBFile::putLine(const char* text, bool flush) {
    if (!text) {
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    if (bufWrite(text, std::strlen(text)) < 0) return -1;
    if (bufWrite("\n", 1) < 0) return -1;
    if (flush && bufWriteFlush() != 0) return -1;
    return 0;
}

// Returns 1 with a byte, 0 at the end of the file and -1 on failure; nextUnit() answers the same
// way.
int ZBFile::nextByte(unsigned char& byte) {
    if (readAhead == 0) {
        if (!readBuffer) {
            lastError = ZBFILE_ERR_NOBUFFER;
            return -1;
        }
        readCursor = readBuffer;
        int n = read(readBuffer, bufSize);
        if (n <= 0) return n;
        readAhead = static_cast<unsigned int>(n);
    }
    byte = static_cast<unsigned char>(*readCursor++);
    --readAhead;
    return 1;
}

int ZBFile::nextUnit(uint32_t& unit) {
    while (readAhead < sizeof unit) {
        if (!readBuffer) {
            lastError = ZBFILE_ERR_NOBUFFER;
            return -1;
        }
        // A raw read may end inside a unit: keep its bytes at the front and read on behind them.
        if (readAhead > 0 && readCursor != readBuffer) std::memmove(readBuffer, readCursor, readAhead);
        readCursor = readBuffer;
        // At least one whole unit, or a bufSize below 4 could leave no room to complete it; the
        // bound by bufCapacity keeps the read inside the allocation.
        unsigned int chunk = std::max<unsigned int>(bufSize, sizeof unit);
        int n = read(readBuffer + readAhead, std::min(chunk, bufCapacity) - readAhead);
        if (n < 0) return -1;
        if (n == 0) return 0; // a partial unit at the end of the file is no character
        readAhead += static_cast<unsigned int>(n);
    }
    // Copied bytewise because readCursor need not be aligned for a 32-bit value.
    std::memcpy(&unit, readCursor, sizeof unit);
    readCursor += sizeof unit;
    readAhead -= sizeof unit;
    return 1;
}

// Returns 1 for a line, 0 at the end of the file with nothing stored, and -1 on failure or when
// the line was cut. A line too long is consumed to its end: size 5 and "abcdef" give "abcd" and
// -1, and the next call starts on the following line. With dropCr a CR is held back until the next
// character shows whether it belongs to the line end: "a\r\n" gives "a", "a\rb" stays whole, and
// "a\r\r\n" gives "a\r".
template <typename Char, typename Next>
int ZBFile::readLine(Char* buffer, unsigned long size, Next next, bool dropCr) {
    if (size == 0 || !buffer) {
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    unsigned long stored = 0;
    bool cut = false;
    bool crWaiting = false;
    auto store = [&](Char c) {
        if (stored < size - 1) {
            buffer[stored++] = c;
            return true;
        }
        cut = true;
        lastError = ZBFILE_ERR_SHORT;
        return false;
    };
    for (;;) {
        if constexpr (std::is_same<Char, char>::value) {
            // Plain bytes up to the next LF or CR move in one copy; the rules below only
            // decide at those two bytes (and at a CR still waiting).
            if (!crWaiting && readAhead > 0) {
                const char* start = readCursor;
                const void* lf = std::memchr(start, '\n', readAhead);
                size_t limit = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : readAhead;
                const void* cr = dropCr ? std::memchr(start, '\r', limit) : nullptr;
                size_t run = cr ? static_cast<size_t>(static_cast<const char*>(cr) - start) : limit;
                if (run > 0) {
                    size_t room = stored < size - 1 ? size - 1 - stored : 0;
                    size_t n = std::min(run, room);
                    std::memcpy(buffer + stored, start, n);
                    stored += n;
                    if (n < run) {
                        cut = true;
                        lastError = ZBFILE_ERR_SHORT;
                    }
                    // The whole run is consumed even if only part of it fitted, which keeps the
                    // next call at a line start.
                    readCursor += run;
                    readAhead -= static_cast<unsigned int>(run);
                    continue;
                }
            }
        }
        uint32_t c = 0;
        int r = next(c);
        if (r < 0) {
            buffer[stored] = 0;
            return -1;
        }
        if (r == 0 || c == '\n') {
            buffer[stored] = 0;
            if (cut) return -1;
            // A last line without a newline still counts as a line, and so does an empty line
            // ended by one.
            return r == 0 && stored == 0 ? 0 : 1;
        }
        if (c == '\r' && dropCr) {
            if (crWaiting) store(static_cast<Char>('\r'));
            crWaiting = true;
            continue;
        }
        if (crWaiting) {
            crWaiting = false;
            if (!store(static_cast<Char>('\r'))) continue; // no room: this character goes too
        }
        store(static_cast<Char>(c));
    }
}

int ZBFile::getLine(char* buffer, unsigned long size) { return readByteLine(buffer, size, true); }

// Keeps a CR before the newline, where getLine() drops it.
int ZBFile::getExactLine(char* buffer, unsigned long size) { return readByteLine(buffer, size, false); }

int ZBFile::readByteLine(char* buffer, unsigned long size, bool dropCr) {
    return readLine(
        buffer, size,
        [this](uint32_t& c) {
            unsigned char byte = 0;
            int r = nextByte(byte);
            c = byte;
            return r;
        },
        dropCr);
}

// Reads units of four bytes in the machine's own byte order. The mark is skipped wherever it
// occurs, not just at the start of the file.
int ZBFile::getLineW(wchar_t* buffer, unsigned long size) {
    return readLine(buffer, size, [this](uint32_t& c) {
        int r = nextUnit(c);
        if (r == 1 && c == 0xFEFF) r = nextUnit(c); // a byte-order mark stands for the unit behind it
        return r;
    });
}

// Shrinking changes bufSize alone and keeps the memory, so more bytes than bufSize may be waiting
// afterwards. If growing fails, the old buffers and their content remain in use.
int ZBFile::setBufSize(unsigned int size) {
    if (!readBuffer || !writeBuffer) {
        lastError = ZBFILE_ERR_NOBUFFER;
        return -1;
    }
    if (size == 0) {
        // A buffer of no bytes would make every buffered read look like the end of the file.
        lastError = ZBFILE_ERR_MISUSE;
        return -1;
    }
    if (size > bufCapacity) {
        char* newRead = new (std::nothrow) char[size];
        char* newWrite = new (std::nothrow) char[size];
        if (!newRead || !newWrite) {
            delete[] newRead;
            delete[] newWrite;
            lastError = ZBFILE_ERR_NOBUFFER;
            return -1;
        }
        // Waiting bytes stay where they are in the new buffers.
        std::memcpy(newRead, readBuffer, bufCapacity);
        std::memcpy(newWrite, writeBuffer, bufCapacity);
        readCursor = newRead + (readCursor - readBuffer);
        delete[] readBuffer;
        delete[] writeBuffer;
        readBuffer = newRead;
        writeBuffer = newWrite;
        bufCapacity = size;
    }
    bufSize = size;
    return 0;
}

// Asks about the descriptor alone: with bytes in the read buffer it may time out although
// bufRead() could deliver at once.
int ZBFile::selectForRead(unsigned int seconds) {
    OzFdset set;
    set.zero();
    if (set.set(readHandle).IsError()) return -1;
    struct timeval timeout;
    timeout.tv_sec = static_cast<time_t>(seconds);
    timeout.tv_usec = 0;
    return OzSelect(&set, nullptr, nullptr, &timeout);
}

// Compares device and inode, and answers false if either status cannot be read. The open
// descriptor keeps its inode from being reused, so a new file at the path cannot pass for the old
// one.
bool ZBFile::isPathCurrent() const {
    struct stat byHandle, byPath;
    if (!openFlag || primaryHandle < 0 || ::fstat(primaryHandle, &byHandle) != 0) return false;
    if (::stat(path.c_str(), &byPath) != 0) return false;
    return byHandle.st_dev == byPath.st_dev && byHandle.st_ino == byPath.st_ino;
}

// Joins up to the last six parts of the path with underscores: "/a/b/c/d/e/f/g" gives
// "b_c_d_e_f_g". Paths that agree in those parts share a name, as do "/a/b" and "a/b". The test
// for slash above 0 keeps slash - 1 from wrapping round and starting the search at the end again.
std::string ZBFile::mutexNameFromPath(const std::string& filePath) {
    std::string::size_type slash = filePath.rfind('/');
    for (int steps = 0; slash != std::string::npos && slash > 0 && steps < 5; ++steps)
        slash = filePath.rfind('/', slash - 1);
    std::string name = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}
