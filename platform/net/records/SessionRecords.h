// Records of the session layer itself: the abort status, the file-transfer request, the
// remote-library names of an attach, a port pair and the file-copy entry.
#pragma once

#include "net/records/RecordLayout.h"

#include <cstdint>

// Body of a session abort (0x09000103).
struct rysStatus {
    int32_t status = 0;
    uint32_t reserved1 = 0;
    int64_t code = 0;
    int32_t flags = 0;
    uint32_t reserved2 = 0;
};

constexpr uint32_t kFilexferNameBytes = 1024;

// One file put or file receive. `fileName` is a plain name; `remoteFolder` the folder on the
// receiving side. The receiver fills `fileName` and `remoteFolder` with what it stored.
struct rysFilexferRequest {
    char fileName[kFilexferNameBytes] = {};
    char remoteFolder[kFilexferNameBytes] = {};
    uint64_t size1 = 0;
    uint32_t word1 = 0;
    uint32_t word2 = 0;
    uint32_t transferFlags = 0;
    char extraName[kFilexferNameBytes] = {};
    uint64_t size2 = 0;
    uint64_t size3 = 0;
    uint32_t word3 = 0;
};

constexpr uint32_t kRemoteDllNameBytes = 257;

// The remote library an attach asks for ("sLNIDXSN" / "sLPIDXSN").
struct rysExecuteRemoteDllType {
    char localName[kRemoteDllNameBytes] = {};
    char platformName[kRemoteDllNameBytes] = {};
};

// A pair of ports of a remote-port attach.
struct CSessionPort {
    CSessionPort() = default;
    CSessionPort(int first, int second) : port1(first), port2(second) {}
    int port1 = 0;
    int port2 = 0;
};

// One file of RyCopyFile::CopyFiles: sourceFolder/request.fileName goes to request.remoteFolder.
struct _RYS_FILE_COPY_INFO {
    char sourceFolder[kFilexferNameBytes] = {};
    uint32_t extraValue = 0;
    rysFilexferRequest request;
};

static_assert(sizeof(rysStatus) == 24);
RY_RECORD_AT(rysStatus, code, 8);
RY_RECORD_AT(rysStatus, flags, 16);
static_assert(sizeof(rysFilexferRequest) == 3120);
RY_RECORD_AT(rysFilexferRequest, remoteFolder, 1024);
RY_RECORD_AT(rysFilexferRequest, size1, 2048);
RY_RECORD_AT(rysFilexferRequest, word1, 2056);
RY_RECORD_AT(rysFilexferRequest, transferFlags, 2064);
RY_RECORD_AT(rysFilexferRequest, extraName, 2068);
RY_RECORD_AT(rysFilexferRequest, size2, 3096);
RY_RECORD_AT(rysFilexferRequest, word3, 3112);
