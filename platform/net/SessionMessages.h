// Bodies of the session's own frames: the attach and its reply, the start of a file put and
// its acknowledgment. All XDR; every text from a peer is bounded when it is read.
#pragma once

#include "net/XdrStream.h"

#include <cstdint>
#include <string>

namespace rywire {

// What an attach asks for.
enum class AttachKind : uint32_t {
    RemoteLibrary = 1,
    RemoteService = 2,
    RemoteCommand = 3,
    RemotePort = 4,
    OnDemandService = 5,
    FileCopy = 6,
};

const char* attachKindName(AttachKind kind);

// An on-demand attach either asks the host to launch the service or joins it.
enum class OnDemandMode : uint32_t { Launch = 1, Join = 2 };

struct AttachRequest {
    AttachKind kind = AttachKind::RemoteService;
    std::string requester;      // the client name the attaching side gives for itself
    std::string name;           // library local name, service, command XML or on-demand service
    std::string second;         // library platform name, command header, on-demand request XML
    uint32_t port1 = 0, port2 = 0;
    OnDemandMode mode = OnDemandMode::Join;
};

struct AttachReply {
    int32_t status = 0;         // 0 accepted, else an errno-style reason
    uint32_t protocolVersion = 0;
    std::string errorText;
    uint32_t servicePack = 0;
};

struct FileBegin {
    std::string fileName;
    std::string remoteFolder;
    std::string extraName;
    uint32_t word1 = 0, word2 = 0, transferFlags = 0;
    uint32_t extraValue = 0;    // a copy entry's extra value (300 marks a directory-change file)
    uint64_t size = 0;
};

struct FileAck {
    int32_t status = 0;
    std::string errorText;
};

// Longest name or text a peer may put in these bodies.
constexpr uint32_t kMaxSessionText = 64u << 10;
constexpr uint32_t kMaxCommandText = 1u << 20;
constexpr uint32_t kMaxFileNameText = 1023;   // room of a transfer request's name fields

void encode(const AttachRequest& m, ByteBuffer& out);
void encode(const AttachReply& m, ByteBuffer& out);
void encode(const FileBegin& m, ByteBuffer& out);
void encode(const FileAck& m, ByteBuffer& out);

// False when the bytes are not exactly one well-formed body.
bool decode(const uint8_t* data, size_t size, AttachRequest& m);
bool decode(const uint8_t* data, size_t size, AttachReply& m);
bool decode(const uint8_t* data, size_t size, FileBegin& m);
bool decode(const uint8_t* data, size_t size, FileAck& m);

} // namespace rywire
