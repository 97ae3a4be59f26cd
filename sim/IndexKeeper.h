// The index keeper of a simulated media server: what index-version-2 streams log reaches it
// over loopback (the service "IdxLogKeeper", one session per stream, one answer per message),
// and their records go into its store (KeeperStore.h): InitLogging begins the stream's job
// (client: the domain id, subclient: the application id of the subclient GUID in the site, both
// in decimal; level from the backup type), LogRecord adds entries (a message carries a batch of
// records, each one call to the scripts and the call log), a validity report (CommitArchiveFile
// with number 0) is the job's restart point (KeeperStore::markRestartPoint), FinishLogging ends the stream
// completed or suspended, and a session that goes without it (whichever way: the client drops
// it, or goes while an answer is on its way) ends the stream suspended. Its
// index server "IdxServer" answers browses of the view "JOBINFO" from the committed jobs:
// operation 0 lists the entries directly below the path, operation 1 gives the entry at it,
// each as a BrowseData whose metadata is rebuilt from the logged values; repeated delimiters
// count as one. A listing names a folder's files without their metadata (which holds a file's
// whole content), except for a container's bag entry ".self", whose values a reader takes
// from the listing; a file's content comes with the browse of the entry itself. Every other
// view is the file-system view of the same store (KeeperBrowse.h).
//
// Removals: a version-2 stream has no directory-change messages, so it hands its directory-
// change lines over as an index command (IndexingConnection::sendIndexingV2Command): an
// Indexing::IdxCommand whose text field 1 is "IncrDirChange" and text field 2 the lines, in the
// format and with the meaning KeeperRecords.h gives them. Other commands are only logged.
//
// Scripts: the n-th later call of an operation refused with a code or answered late, twice or in a
// wrong form, the next browse answered
// with an error code or stopped after its first response, items added to the next browse, and
// a delay before every answer. What each session received is logged: the stream calls here
// (calls()), the browse requests in the peer server's log and in browses(). A refused call
// breaks its stream: the records after it in its batch and later calls of the stream are
// refused with the same code and not kept (records travel without waiting for their answers,
// see I2LogShipper.h).
#pragma once

#include "sim/KeeperBrowse.h"
#include "sim/KeeperStore.h"
#include "sim/PeerServer.h"
#include "xml/databrowse.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class IndexKeeper {
public:
    static constexpr const char* kLogService = "IdxLogKeeper";
    static constexpr const char* kIndexService = "IdxServer";
    // The index command that carries directory-change lines: its fields.
    static constexpr const char* kIncrDirChangeCommand = "IncrDirChange";
    static constexpr int kCommandKind = 1;
    static constexpr int kCommandLines = 2;

    // One call a stream logged; `path` for records (whose arguments are not kept).
    struct Call {
        long long session = 0;
        std::string op;
        long long jobId = 0;
        std::vector<std::string> args;
        std::string path;
    };

    IndexKeeper(PeerServer& mediaServer, const std::string& folder);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~IndexKeeper();

    // The `nth` (1: the next) later call of `op` is answered with `code` instead of being kept.
    void refuse(const std::string& op, size_t nth, long code);
    // The next browse gets one response of type 3 with this error code, and nothing else.
    void failNextBrowse(int64_t errorCode);
    // The next browse sends its first response and then drops the connection.
    void stopNextBrowse();
    // The next browse also lists these items.
    void addToNextBrowse(std::vector<databrowse::BrowseData> items);
    // Every answer (of a call or a browse) waits this long on the platform clock first.
    void setDelayMs(int64_t ms);
    // How one answer of a stream's message goes out: in time or late, and as an answer or in a
    // form no answer takes (a message of another class, the answer class without its code).
    enum class AnswerForm { Answer, OtherClass, NoCode };
    struct AnswerScript {
        int64_t delayMs = 0;   // on the platform clock, after the usual delay
        AnswerForm form = AnswerForm::Answer;
        int copies = 1;        // sent this many times, in one write (2: the message answered twice)
    };
    // The `nth` (1: the next) later message of `op` is answered so. A late answer that finds the
    // client gone ends the stream's session quietly.
    void scriptAnswer(const std::string& op, size_t nth, AnswerScript how);

    // The calls logged so far, in order. Records past kKeptRecordCalls are kept in the store
    // but not logged, so that a long stream does not grow the log by each record.
    static constexpr size_t kKeptRecordCalls = 10000;
    std::vector<Call> calls() const;
    std::vector<Call> calls(const std::string& op) const;
    std::vector<std::shared_ptr<KZMessageBase>> browses() const;
    size_t streams() const;
    // Waits until every stream begun so far has ended and its job has the state it left (a
    // client's session ends here a little after the client went); false when the wait ran out.
    bool waitStreamsEnded(int timeoutSec = PeerSession::kDefaultWaitSec);
    // What the tables hold for a path (collapsed as a browse would), committed or not.
    std::vector<KeptEntry> children(const std::string& path);
    std::vector<KeptEntry> at(const std::string& path);
    // The store the keeper writes, for the media server's read peers.
    KeeperStore& store() { return store_; }
    // The BrowseData of a kept entry, as a browse gives it: name, folder flag, archive data
    // with the entry's metadata when it comes with it.
    static databrowse::BrowseData itemOf(const KeptEntry& entry);
    // The bag entry of a job-information container: listed with its metadata.
    static constexpr const char* kBagEntry = ".self";
    // Whether a listing of the "JOBINFO" view gives this entry with its metadata: folders and
    // bag entries, not the files whose metadata is their content.
    static bool listedWithMetadata(const KeptEntry& entry);

private:
    struct NextBrowse {
        int64_t errorCode = 0;
        bool stop = false;
        std::vector<databrowse::BrowseData> extra;
    };
    void serveStream(PeerSession& session);
    void serveBrowses(PeerSession& session);
    // One stream's state on its session.
    struct Stream {
        uint64_t jobId = 0;
        uint64_t number = 0; // the store's number of the stream
        bool open = false;
        long refused = 0; // the code of the first refused call: the stream takes nothing after it
    };
    // 0 when the call is kept, else the scripted code (or -1 when the store refuses it). After
    // a refusal the stream is broken: every later call of it gets the same code and is not
    // kept, so that records the stream sent before it heard of the refusal are not kept either.
    long take(const KZMessageBase& call, long long session, Stream& stream, std::string& why);
    // A batch of records (the keeper's lock held): each is a call of its own to the scripts and
    // the call log, and the entries go into the store together.
    long takeRecords(const KZMessageBase& call, long long session, Stream& stream, std::string& why);
    // Ends the stream's backup as suspended, when it is open: on the stream's first refusal,
    // before the refusal is answered, and when its session goes without ending it.
    static void endOpen(KeeperStore& store, Stream& stream);
    // Whether a script refuses this call of `op`; the refusal then breaks the stream.
    bool scriptedRefusal(const std::string& op, Stream& stream);
    // How the answer to this message of `op` goes out (the default unless scripted).
    AnswerScript scriptedAnswer(const std::string& op);
    void answerBrowse(PeerSession& session, const KZMessageBase& request, const NextBrowse& script);
    void delay() const;

    PeerServer& mediaServer_;
    mutable std::mutex mutex_;
    KeeperStore store_;
    KeeperBrowse files_{*this};
    std::deque<Call> calls_; // grows by a call a record: never moved
    size_t recordCalls_ = 0; // record calls met, logged or not

    std::vector<std::shared_ptr<KZMessageBase>> browses_;
    std::map<std::string, std::vector<std::pair<size_t, long>>> refusals_; // op -> (countdown, code)
    std::map<std::string, std::vector<std::pair<size_t, AnswerScript>>> answers_; // op -> (countdown, how)
    NextBrowse next_;
    int64_t delayMs_ = 0;
    size_t streams_ = 0;
    size_t streamsEnded_ = 0;
    std::condition_variable streamEnded_;
};

} // namespace sim
