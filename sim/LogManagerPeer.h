// The on-demand service "LogManager" of a simulated media server: it takes one archive-log task
// (a single task or a batched list) per session, records it, and answers as set: an
// acknowledgement with a chosen code (a batched task first gets progress messages and one
// Indexing message that the client skips), an acknowledgement without a code, a message of
// another class (then the connection is closed), or a closed connection.
#pragma once

#include "sim/PeerServer.h"
#include "xml/KZMessageBase.h"

#include <memory>
#include <mutex>
#include <vector>

namespace sim {

class LogManagerPeer {
public:
    enum class Answer { Ack, AckWithoutCode, OtherClass, Close };

    explicit LogManagerPeer(PeerServer& server);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~LogManagerPeer();

    // How the next tasks are answered; `progress` JobManager::ArchiveIndexProgress messages
    // (numbered 1, 2, ...) and, when there are any, one Indexing message go before the ack.
    void answer(Answer answer, int64_t code = 0, int progress = 0);
    std::vector<std::shared_ptr<KZMessageBase>> tasks() const;

private:
    void serve(PeerSession& peer);

    PeerServer& server_;
    mutable std::mutex mutex_;
    Answer answer_ = Answer::Ack;
    int64_t code_ = 0;
    int progress_ = 0;
    std::vector<std::shared_ptr<KZMessageBase>> tasks_;
};

} // namespace sim
