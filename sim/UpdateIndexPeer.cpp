/*
 * Plays the index side of a backup session. serve receives in a loop, counts each indexing
 * message, and hands the acknowledged kinds to answer and, in keeping mode, the rest to keep.
 * answer takes the next script, has keep apply the message to the store so that a restart text can
 * go into the reply, and then writes it. Served and Kept belong to one call of serve, while
 * scripts, counts and messages are shared by the sessions under mutex_.
 */
#include "sim/UpdateIndexPeer.h"

#include "base/RyClock.h"
#include "daverudifc/RecordStreamTables.h"
#include "net/WireMessageIds.h"
#include "net/records/UpdateIndexRecords.h"
#include "sim/IndexCacheUploads.h"
#include "sim/KeeperRecords.h"
#include "sim/KeeperStore.h"

#include <cstring>

namespace sim {

namespace {

// These four kinds take a script from the queue and get a reply; an array or a directory change is
// counted and, in keeping mode, stored without one.
bool acknowledged(uint32_t id) {
    return id == rymsg::UiInit80 || id == rymsg::UiInit80Vsf || id == rymsg::UiOffset90 || id == rymsg::UiDone;
}

} // namespace

struct UpdateIndexPeer::Kept {
    struct Open {
        uint64_t stream = 0;  // the store's number of the session's stream of the job
        DirChangeLines lines; // its directory-change bracket
    };
    std::map<uint64_t, Open> open; // by job id
    // The job of the latest init. keep books an array record, directory change or offset to it
    // when the job named has no open stream: after inits of jobs 7 and 9, a record naming job 3
    // goes to 9.
    uint64_t lastJob = 0;
};

UpdateIndexPeer::UpdateIndexPeer(PeerServer& server) : server_(server) {
    // Its road of the library: sessions that open with a binary message (an init); look-ups
    // open with an XML request.
    server_.onLibraryRoad(
        kLibrary, [](uint32_t id, bool isXml) { return !isXml && !rymsg::isSessionControl(id); },
        [this](PeerSession& session) { serve(session, DisconnectWhenIdle); });
}

UpdateIndexPeer::~UpdateIndexPeer() { server_.stop(); }

void UpdateIndexPeer::serveUpdateIndexCommand() {
    server_.onProgram("updateIndex.exe", [this](PeerSession& session) { serve(session, DisconnectWhenIdle); });
}

void UpdateIndexPeer::script(uint32_t id, const AckScript& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[id].push_back(answer);
}

size_t UpdateIndexPeer::answersSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answersSent_;
}

bool UpdateIndexPeer::waitAnswersSent(size_t count, int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Compares with the total since construction, not since this call: with 3 answers written,
    // waiting for 4 waits for one more.
    return waitClockSeconds(answerSent_, lock, timeoutSec, [&] { return answersSent_ >= count; });
}

void UpdateIndexPeer::setSinkMode(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = on;
}

void UpdateIndexPeer::setUploads(IndexCacheUploads* uploads) {
    std::lock_guard<std::mutex> lock(mutex_);
    uploads_ = uploads;
}

void UpdateIndexPeer::setVerifyStream(const VerifyStream& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    verify_ = stream;
}

// Copies the script under the lock and sends without it, so a slow client holds up no other user
// of the mutex. Disconnect, Abort and Drop leave at once; the other endings go on to the common
// disconnect request. Each way out returns false, which ends serve's loop.
bool UpdateIndexPeer::streamPaths(PeerSession& session) {
    VerifyStream v;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        v = verify_;
    }
    for (const std::string& path : v.paths) {
        FSIPath record;
        // The record borrows the text. v is a local copy, so the pointer stays good through the
        // send even if setVerifyStream replaces the script meanwhile.
        record.path = const_cast<char*>(path.c_str());
        session.send(rymsg::UiPath, record);
    }
    for (uint32_t tag : v.xmlAfterPaths) session.sendXml(tag, "<note/>");
    switch (v.end) {
    case VerifyStream::Done: {
        FSIVSFDone done;
        done.code = v.doneCode;
        session.send(rymsg::UiVsfDone, done);
        break;
    }
    case VerifyStream::Ack: session.ack(int32_t(v.doneCode), 0); break;
    case VerifyStream::OtherIndexing: session.send(rymsg::UiAck70, FSIUpdateIndexAck70()); break;
    case VerifyStream::Disconnect: session.requestDisconnect(-1); return false;
    case VerifyStream::Abort: session.abort(); return false;
    case VerifyStream::Drop: session.drop(); return false;
    }
    // The collector disconnects once the stream has ended; it waits for this side to ask.
    session.requestDisconnect(-1);
    return false;
}

void UpdateIndexPeer::keepInto(KeeperStore* store) {
    std::lock_guard<std::mutex> lock(mutex_);
    store_ = store;
}

// Takes the front script off the queue of this kind, so each one serves a single message.
// `scripted` tells an empty queue from a script equal to the default: both return a status 0
// acknowledgment, but only an unscripted one lets the store's restart text in.
AckScript UpdateIndexPeer::next(uint32_t id, bool* scripted) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = scripts_.find(id);
    if (scripted) *scripted = !(it == scripts_.end() || it->second.empty());
    if (it == scripts_.end() || it->second.empty()) return AckScript();
    AckScript answer = it->second.front();
    it->second.pop_front();
    return answer;
}

size_t UpdateIndexPeer::messageCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& c : counts_) n += c.second;
    return n;
}

size_t UpdateIndexPeer::count(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(id);
    return it == counts_.end() ? 0 : it->second;
}

std::shared_ptr<Received> UpdateIndexPeer::message(uint32_t id, size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is tested first, so index falls only on messages of the wanted kind: with index 1,
    // the first match lowers it to 0 and the second is returned.
    for (const auto& m : messages_)
        if (m->id() == id && index-- == 0) return m;
    throw ScriptError("the update-index peer holds no such message");
}

std::vector<uint32_t> UpdateIndexPeer::ids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> out;
    for (const auto& m : messages_) out.push_back(m->id());
    return out;
}

void UpdateIndexPeer::serve(PeerSession& session, Ending ending, const XmlHandler& xml) {
    Served served;
    bool sink;
    KeeperStore* store;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read once for the session, so a later setSinkMode affects only sessions begun after it.
        // uploads_ is read anew for each XML request.
        sink = sink_;
        store = store_;
    }
    session.setLogging(!sink && !store);
    Kept kept;
    // Streams still open when the session goes never ended their backup.
    struct EndOpen {
        KeeperStore* store;
        Kept& kept;
        // Runs on every way out of serve, an exception included; declared after kept, it is
        // destroyed first and can still read the map. Each failure is caught on its own, so the
        // remaining streams are still ended and nothing is thrown from the destructor.
        ~EndOpen() {
            if (!store) return;
            for (const auto& open : kept.open) {
                try {
                    store->endStream(open.first, false, open.second.stream);
                } catch (const std::exception&) {
                }
            }
        }
    } endOpen{store, kept};
    for (;;) {
        auto received = std::make_shared<Received>();
        if (!session.receiveUnlessGone(*received, -1)) return;
        uint32_t id = received->id();
        // A disconnect gets a reply before the session ends; other control messages end it without
        // one.
        if (id == rymsg::SessionDisconnect) {
            session.network().ReplyDisconnect(5);
            return;
        }
        if (rymsg::isSessionControl(id)) return;
        if (received->isXml()) {
            if (xml) {
                xml(session, *received);
                continue;
            }
            IndexCacheUploads* uploads;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                uploads = uploads_;
            }
            std::unique_ptr<KZMessageBase> request(KZMessageBase::createFromXml(received->xml()));
            // A request that does not parse, or one that comes while no uploads object is set, is
            // dropped without a reply.
            if (uploads && request) uploads->answer(session, *request);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted before the answer goes out, so a test that has seen the acknowledgment also
            // finds the message in count.
            ++counts_[id];
            if (!sink && !store) messages_.push_back(received);
        }
        // Acknowledged kinds reach keep through answer and the others through the branch below, so
        // a message is applied to the store once. A SupersededStream thrown from answer is not
        // caught here and leaves serve.
        if (acknowledged(id) && !answer(session, *received, ending, served, store ? &kept : nullptr)) return;
        if (store && !acknowledged(id)) {
            // A superseded stream sends on until it hears of it; what it sends goes nowhere.
            try {
                keep(*received, kept);
            } catch (const SupersededStream&) {
            }
        }
    }
}

void UpdateIndexPeer::writeAnswer(PeerSession& session, const AckScript& a, uint64_t job, int copies,
                                  int heartbeatsBehind) {
    // answer calls this for late copies each time, even when there are none; then nothing is
    // written, counted or signalled, heartbeats included.
    if (copies == 0) return;
    for (int copy = 0; copy < copies; ++copy) {
        // A null restart still uses the restart form of the message, and it wins over a restart
        // text set in the same script.
        if (a.restart || a.nullRestart)
            session.ackWithRestart(a.status, job, a.nullRestart ? nullptr : a.restart->c_str());
        else
            session.ack(a.status, job);
    }
    for (int i = 0; i < heartbeatsBehind; ++i) session.heartbeat("h");
    // Counted once the heartbeats behind are written too: a test that waits for the count
    // knows they are on their way.
    std::lock_guard<std::mutex> lock(mutex_);
    answersSent_ += size_t(copies);
    answerSent_.notify_all();
}

// Works in a fixed order: late copies of the answer before, the store, the heartbeats, this
// answer, then the path stream or the end of the session.
bool UpdateIndexPeer::answer(PeerSession& session, const Received& message, Ending ending, Served& served,
                             Kept* kept) {
    // The late copies of the answer before go out now: after the client's next request.
    writeAnswer(session, served.lateAnswer, served.lateJob, served.lateCopies, 0);
    served.lateCopies = 0;
    int& openStreams = served.openStreams;
    bool init = message.id() == rymsg::UiInit80 || message.id() == rymsg::UiInit80Vsf;
    if (init) ++openStreams;
    bool scripted = false;
    AckScript a = next(message.id(), &scripted);
    if (kept) {
        // Applied before the reply is chosen, so a message that a script meets with silence or a
        // dropped connection is in the store all the same. A script's own restart setting is left
        // as it is.
        std::optional<std::string> restart = keep(message, *kept);
        if (!scripted && restart) a.restart = restart;
    }
    // The gap comes before each heartbeat and once more before the answer: 2 heartbeats with a gap
    // of 100 ms put the answer 300 ms later.
    for (int i = 0; i < a.heartbeats; ++i) {
        if (a.gapMs) ryclock::sleepMs(a.gapMs);
        session.heartbeat("h");
    }
    if (a.gapMs) ryclock::sleepMs(a.gapMs);
    // Replies other than Ack return here, so they do not count in answersSent and leave no late
    // copies behind.
    switch (a.reply) {
    case AckScript::Silence: return true;
    case AckScript::Drop: session.drop(); return false;
    case AckScript::OtherMessage: session.send(rymsg::UiAck70, FSIUpdateIndexAck70()); return true;
    case AckScript::Ack: break;
    }
    uint64_t job = a.jobId ? *a.jobId : jobIdOf(message.id(), message.record());
    writeAnswer(session, a, job, a.copies, a.heartbeatsBehind);
    // Held for the next acknowledged message; if the session ends before one comes, these copies
    // are not written.
    served.lateCopies = a.lateCopies;
    served.lateAnswer = a;
    served.lateJob = job;
    // An init acknowledged with another status gets no paths, and the session goes on.
    if (message.id() == rymsg::UiInit80Vsf && a.status == 0) return streamPaths(session);
    // The count is lowered before `ending` is tested, so it stays right for StayOpen sessions too.
    // After two inits the first done leaves 1 and the session goes on; the second leaves 0 and
    // ends it. A done met with silence has returned above, so its stream still counts as open.
    if (message.id() == rymsg::UiDone && --openStreams <= 0 && ending == DisconnectWhenIdle) {
        for (int i = 0; i < a.endHeartbeats; ++i) {
            ryclock::sleepMs(a.endGapMs);
            if (!session.answerUnlessDropped([&] { session.heartbeat("h"); })) return false;
        }
        if (a.endGapMs) ryclock::sleepMs(a.endGapMs);
        switch (a.end) {
        case AckScript::RequestDisconnect: session.requestDisconnect(-1); return false;
        case AckScript::Close: session.drop(); return false;
        case AckScript::LeaveToClient: return true;
        }
    }
    return true;
}

} // namespace sim

namespace sim {

// No value means an acknowledgment without restart text. For kinds that are not acknowledged,
// serve ignores the result.
std::optional<std::string> UpdateIndexPeer::keep(const Received& message, Kept& kept) {
    // The store's number of the session's stream of `job` (0 where the session began none).
    auto streamOf = [](const Kept& k, uint64_t job) {
        auto open = k.open.find(job);
        return open == k.open.end() ? uint64_t(0) : open->second.stream;
    };
    KeeperStore* store;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        store = store_;
    }
    switch (message.id()) {
    case rymsg::UiInit80: {
        const FSIUpdateIndexInit80& init = message.as<FSIUpdateIndexInit80>();
        // Read before the new stream begins, because the check below asks for the state the job
        // was left in.
        const std::optional<KeeperJob> before = store->job(init.jobId);
        const uint64_t stream =
            store->beginStream(init.jobId, {std::to_string(init.orbGridId), std::to_string(init.appId)},
                               KeeperStore::levelOfBackupLevel(init.backupLevel), init.attempt);
        kept.open[init.jobId].stream = stream;
        kept.lastJob = init.jobId;
        // A job that was suspended goes on from its last restart point.
        if (before && before->state == KeeperJob::Suspended) {
            std::string restart = store->restartPoint(init.jobId);
            if (!restart.empty()) return restart;
        }
        return std::nullopt;
    }
    case rymsg::UiArray10: {
        const FSIUpdateIndexArray10& array = message.as<FSIUpdateIndexArray10>();
        // The array's records go to the store a run of one job at a time (mostly the whole
        // array), each run under one lock of the store.
        std::vector<KeptEntry> run;
        // The run is flushed whenever the job changes, and once after the loop for the last run.
        // Records of jobs 7, 7 and 9 give one add of two entries for 7 and one of a single entry
        // for 9. Before them comes an add of an empty run for job 0, since runJob starts there.
        uint64_t runJob = 0;
        for (uint32_t i = 0; i < array.count && array.records; ++i) {
            const FSIUpdateIndexItem10& r = array.records[i];
            const uint64_t job = kept.open.count(r.jobId) ? r.jobId : kept.lastJob;
            if (job != runJob) {
                store->add(runJob, run, streamOf(kept, runJob));
                run.clear();
                runJob = job;
            }
            run.push_back(entryOfRecord(r));
        }
        store->add(runJob, run, streamOf(kept, runJob));
        return std::nullopt;
    }
    case rymsg::UiIncrDirChange: {
        const FSIIncrDirChange& change = message.as<FSIIncrDirChange>();
        const uint64_t job = kept.open.count(change.jobId) ? change.jobId : kept.lastJob;
        Kept::Open& open = kept.open[job];
        // The length in the message is capped: one that claims 3000 bytes is read up to 2044.
        if (change.text) open.lines.feed(change.text, size_t(std::min<uint64_t>(change.used, 2044)));
        // Lines gather in the job's bracket over several messages; the low bit of the flag goes to
        // take, and the listings it returns are stored.
        for (const DirChangeLines::Listing& l : open.lines.take((change.flag & 1) != 0))
            store->setListing(job, l.first, l.second, open.stream);
        return std::nullopt;
    }
    case rymsg::UiOffset90: {
        const FSIUpdateIndexOffset90& offset = message.as<FSIUpdateIndexOffset90>();
        const uint64_t job = kept.open.count(offset.jobId) ? offset.jobId : kept.lastJob;
        // A tagged report is no validity offset: the restart point stays where it was.
        if (offset.restartTag && std::strcmp(offset.restartTag, recordstream::kInvalidAfileOffsetTag) == 0) {
            // The reply repeats the job's last restart point, or carries no text when there is
            // none.
            std::string restart = store->restartPoint(job);
            if (restart.empty()) return std::nullopt;
            return restart;
        }
        return store->markRestartPoint(job, offset.afile, offset.validThrough, streamOf(kept, job));
    }
    case rymsg::UiDone: {
        const FSIUpdateIndexDone& done = message.as<FSIUpdateIndexDone>();
        const uint64_t job = kept.open.count(done.jobId) ? done.jobId : kept.lastJob;
        // lastJob stays set after its stream has ended, so this look-up can miss; then there is
        // nothing to end.
        auto open = kept.open.find(job);
        if (open == kept.open.end()) return std::nullopt;
        const uint64_t stream = open->second.stream;
        // Erased before endStream is called, so if that throws, EndOpen does not end the same
        // stream again as suspended.
        kept.open.erase(open);
        store->endStream(job, done.suspended == 0, stream);
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

} // namespace sim
