// The portable file: raw and buffered reads and writes, text lines, position, truncation, a
// wait for readable data and a whole-file lock with a time-out. Nothing throws or logs;
// every operation reports failure through its result and keeps the cause in getLastError():
// an errno value or one of the codes below.
#pragma once

#include "icommon/TDebuggable.h"

#include <string>

enum sfOpenMode_t {
    sfOpenRead = 0,
    sfOpenWrite = 1,           // write only; the file must exist
    sfOpenReadWrite = 2,       // the file must exist
    sfOpenCreate = 3,          // read-write, created when missing, never truncated
    sfOpenExclusiveCreate = 4  // read-write, fails when the path exists
};

enum sfLockMode_t { sfLockExclusive = 0, sfLockShared = 1 };

enum sfSeekMode_t { sfSeekStart = 0, sfSeekCurrent = 1, sfSeekEnd = 2 };

// Class codes of the last error (any other value is an errno).
enum {
    ZBFILE_ERR_MISUSE = -1,
    ZBFILE_ERR_SHORT = -2,          // short write, or a line cut to the caller's buffer
    ZBFILE_ERR_NOBUFFER = 8,
    ZBFILE_ERR_BADMODE = 22,
    ZBFILE_ERR_LOCKTRIES = -7777,
    ZBFILE_ERR_NOTEMPDIR = -1000,
    ZBFILE_ERR_NOPIDTEXT = -2000
};

class ZBFile : public TDebuggable {
public:
    ZBFile();
    ~ZBFile() override;
    ZBFile(const ZBFile&) = delete;
    ZBFile& operator=(const ZBFile&) = delete;

    // 0 or -1. Retries every failed open `retries` times, 1,000 ms apart; permissions 0 mean 0744.
    int open(const char* path, sfOpenMode_t mode, unsigned int retries, int permissions);
    // Adopts two descriptors; the destructor leaves them open, close() closes them.
    int setHandles(int readHandle, int writeHandle, sfOpenMode_t mode);
    int close();
    // Later opens take their path as a name beneath the folder `root` and follow no link at any
    // of its components (for names a peer chose); "" is the working folder. See base/ConfinedOpen.h.
    void setConfinedTo(const std::string& root) { confinedRoot = root; confinedOn = true; }

    // One raw read or write; the position moves by the bytes moved.
    int read(char* buffer, unsigned long size);
    int write(const char* data, unsigned long size);

    int bufRead(char* buffer, unsigned long size);
    int bufWrite(const char* data, unsigned long size);
    int bufWriteFlush();
    void bufReadFlush();

    int seek(long long offset, sfSeekMode_t mode);
    // The logical position: pending writes added, unread read-ahead taken off.
    long long getCurOffset() const;
    int truncate();
    // Gives up everything written through this object from the logical offset `offset` on (a
    // point it has passed, not before what it wrote last): what waits in the write buffer past
    // it is forgotten, and what already reached the file past it is cut off. For a record of
    // several writes that must be in the file whole or not at all. 0 or -1.
    int cutBackTo(long long offset);

    // 1 locked, 0 another holder kept the lock until the time-out, -1 error. The lock belongs
    // to this object's open file, not to the process: another object on the same file, in this
    // process or another, conflicts with it, and closing another descriptor never drops it.
    int lock(sfLockMode_t mode, unsigned long timeoutSeconds);
    int unlock();
    // As lock(), for a file that its holders replace whole while they hold its lock: a lock
    // granted on a file that the path no longer names is given back and the file now at the
    // path is opened (same mode, no retries) and locked instead. Of kReplacedRounds locks in a
    // row, the last must hold the current file: a file replaced kReplacedRounds times gives
    // -1 with last error ESTALE. A failed reopen: -1 with the object closed.
    int lockCurrent(sfLockMode_t lockMode, unsigned long timeoutSeconds);
    static const int kReplacedRounds = 100;

    int getLastError() const { return lastError; }
    void setLastError(ZBFile& other) { lastError = other.lastError; }

    int putLine(const char* text, bool flush);
    // 1 a line, 0 end of file with nothing read, -1 a read error or a cut line (last error -2).
    int getLine(char* buffer, unsigned long size);
    // As getLine for a file whose lines hold any byte but LF: a CR, also right before the LF,
    // stays part of its line.
    int getExactLine(char* buffer, unsigned long size);
    int getLineW(wchar_t* buffer, unsigned long size);

    int setBufSize(unsigned int size);
    // 1 readable, 0 time-out, -1 error (errno); the last error is not touched.
    int selectForRead(unsigned int seconds);

    bool isOpened() const { return openFlag != 0; }
    // Whether the open file is still the one its path names (nobody replaced or removed it).
    bool isPathCurrent() const;
    bool isLocked() const { return lockedFlag != 0; }
    const char* getPath() const { return path.c_str(); }
    // The descriptor of the open file (the read descriptor for adopted pairs), or -1.
    int getHandle() const { return openFlag ? primaryHandle : -1; }

    // The name of the named mutex that goes with a file's path: its last six components
    // joined by underscores.
    static std::string mutexNameFromPath(const std::string& path);

protected:
    int lastError;
    int openFlag;
    bool confinedOn = false;
    std::string confinedRoot;
    sfOpenMode_t mode;
    int lockedFlag;
    int adoptedFlag;
    long long position;
    char* readBuffer;
    char* writeBuffer;
    unsigned int bufSize;
    unsigned int bufCapacity;  // bytes allocated for each buffer; never below bufSize
    char* readCursor;
    unsigned int readAhead;
    unsigned int writeFill;
    // Bytes at the front of the write buffer that a short write already wrote: the next write
    // of the buffer starts behind them. 0 whenever writeFill is.
    unsigned int writeDone = 0;
    std::string path;
    int readHandle;
    int writeHandle;
    int primaryHandle;

private:
    // Next byte through the read buffer: 1 and the byte, 0 end of file, -1 error.
    int nextByte(unsigned char& byte);
    // Next 4-byte unit through the read buffer, as nextByte.
    int nextUnit(uint32_t& unit);
    // A line up to LF; with `dropCr`, a CR right before the LF or the end of the file is no
    // part of it.
    template <typename Char, typename Next>
    int readLine(Char* buffer, unsigned long size, Next next, bool dropCr = true);
    int readByteLine(char* buffer, unsigned long size, bool dropCr);
    bool canRead() const;
    bool canWrite() const;
    // Writes out what waits in the write buffer and is not yet written; 0 or -1.
    int writePending();
    // Forgets what waits in the write buffer (after its flush failed for good).
    void dropPending() { writeFill = writeDone = 0; }
};
