// A new file in the product's temporary folder under a name no other file has:
// <temporary folder>/<prefix>_<process id>_<n> for the smallest free n. The file stays on disk.
#pragma once

#include "idxport/ZBFile.h"

class ZBTempFile : public ZBFile {
public:
    ZBTempFile();
    ~ZBTempFile() override = default;

    // 0 with the file open (exclusive create, read-write), or -1: last error -1000 (no
    // temporary folder), -2000 (no process id text), EEXIST (names used up), or the open's.
    int create(const char* prefix);
    const char* getName() const { return name; }

private:
    char name[1024];
};
