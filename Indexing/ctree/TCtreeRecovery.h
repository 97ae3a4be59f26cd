// The recovery log: images of table records and keys, each tagged with two one-byte codes,
// appended to a numbered series of files "F%07u.CTR" in one folder. A file that has grown
// past the size limit is closed after its item, and the next item starts the next number.
//
// File: a 32-byte TRecoveryFileHeader, then items up to the end of the file, each a 12-byte
// TRecoveryItemHeader followed by the record image and the key image; every number in the
// writer's byte order (the header says which).
#pragma once

#include "ctree.h"
#include "idxport/ZBFile.h"

#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t { CR_DEFAULT_MAX_FILE_SIZE = 0x1000000 };

class TCtreeRecovery : public TDebuggable {
public:
    TCtreeRecovery();

    void setMaxFileSize(uint32_t size) { maxFileSize = size; }
    // Opens file `number` of the folder (0: the first free number); never overwrites a file.
    int create(const char* folder, uint32_t number);
    int log(uint8_t code1, uint8_t code2, uint32_t recordLength, const void* record, uint16_t keyLength,
            const void* key);
    int flush();
    int close();
    // Deletes the files 1, 2, 3, ... of the folder up to the first number that is missing.
    int clean(const char* folder);
    // Recovery from the files is not available: always -1.
    int recover(const char* folder, std::vector<TCtreeTable*> tables);
    void getPath(uint32_t number, std::string folder, std::string& path);
    // The first free file number of the folder and its path, or -1.
    int getNextPath(std::string folder, std::string& path);

private:
    // Writes all of the bytes through the file's buffer.
    bool writeAll(const void* data, unsigned long length);
    // After a failed item write: the item's bytes are given up. Always -1.
    int dropItem(long long itemStart);

    uint32_t bytesWritten;
    uint32_t maxFileSize;
    uint32_t fileNumber;
    bool createCalled;
    std::string folder;
    ZBFile recoveryFile;
    std::string currentPath;
    TRecoveryItemHeader itemHeader;
};
