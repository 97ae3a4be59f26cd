// The legacy index builder "createIndex.exe" of a simulated media server, started by remote
// command: it checks the handshake argument, decodes the 104-byte init, sends the status
// letters set for the start ("h" then "g" unless told otherwise), answers the file-transfer
// start with its folder (a sandbox folder; files are accepted only straight into it), takes the
// announced files and the directory-change file, and sends the letters set for the end ("G").
#pragma once

#include "sim/PeerServer.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class CreateIndexPeer {
public:
    // What one start of the builder saw.
    struct Start {
        std::string commandArgs;
        int64_t platformKind = 0;
        uint64_t orbGridId = 0, appId = 0, options = 0;
        int64_t backupType = 0, vsBackupType = 0, snapJobId = 0;
        int32_t guiOverride = 0;
        std::string jobToken, clientHostName, extendedParametersXml;
        bool announced = false;
        uint64_t fileCount = 0, flags = 0;
        std::vector<std::string> names;   // the announced names
        std::vector<std::string> files;   // paths written below the sandbox
    };

    CreateIndexPeer(PeerServer& server, std::string sandbox);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~CreateIndexPeer();

    void setStartLetters(std::vector<std::string> letters);
    std::vector<Start> starts() const;

private:
    void serve(PeerSession& session);
    void sendLetters(PeerSession& session, const std::vector<std::string>& letters);

    PeerServer& server_;
    std::string sandbox_;
    mutable std::mutex mutex_;
    std::vector<std::string> startLetters_{"h", "g"};
    std::vector<Start> starts_;
};

} // namespace sim
