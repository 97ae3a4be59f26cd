/*
 * Answers archive-log tasks from a script set beforehand: the constructor registers `serve` for
 * the on-demand service, and a session there receives one task, records it and replies as the
 * latest call of `answer` chose. A missing or unreadable task ends in a ScriptError and is not
 * recorded. One mutex guards both the settings and the recorded tasks, which sessions share with
 * the callers of `answer` and `tasks`.
 */
#include "sim/LogManagerPeer.h"

#include "xml/Common.h"
#include "xml/Indexing.h"
#include "xml/JobManager.h"

namespace sim {

LogManagerPeer::LogManagerPeer(PeerServer& server) : server_(server) {
    server.onOnDemand("LogManager", [this](PeerSession& peer) { serve(peer); });
}

LogManagerPeer::~LogManagerPeer() { server_.stop(); }

void LogManagerPeer::answer(Answer answer, int64_t code, int progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
    code_ = code;
    progress_ = progress;
}

std::vector<std::shared_ptr<KZMessageBase>> LogManagerPeer::tasks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_;
}

void LogManagerPeer::serve(PeerSession& peer) {
    uint32_t tag = 0;
    std::string text;
    COzError err = peer.network().ReceiveXMLText(tag, text, PeerSession::kDefaultWaitSec);
    if (err.IsError()) throw ScriptError("no archive-log task from the client");
    std::string why;
    std::shared_ptr<KZMessageBase> task(KZMessageBase::createFromXml(text, &why));
    if (!task) throw ScriptError("bad archive-log task: " + why);
    Answer answer;
    int64_t code;
    int progress;
    {
        // Recording the task and copying the settings is one locked step, done before anything is
        // sent: a client that has its acknowledgement finds its task in `tasks`, and a later call
        // of `answer` cannot change a reply under way.
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(task);
        answer = answer_;
        code = code_;
        progress = progress_;
    }
    switch (answer) {
    case Answer::Close:
        peer.drop();
        return;
    case Answer::OtherClass:
        // Then closes: a batched task would otherwise wait for ever for its acknowledgement.
        peer.sendMessage(Indexing::IdxCommand());
        peer.drop();
        return;
    case Answer::Ack:
    case Answer::AckWithoutCode:
        for (int i = 1; i <= progress; ++i) {
            JobManager::ArchiveIndexProgress step;
            step.setint64(1, i);
            peer.sendMessage(step);
        }
        if (progress > 0) peer.sendMessage(Indexing::IdxCommand());
        Common::Ack ack;
        if (answer == Answer::Ack) ack.setint64(1, code);
        peer.sendMessage(ack);
        return;
    }
}

} // namespace sim
