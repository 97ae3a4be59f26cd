/*
 * Turns the messages of logging streams into store entries, and serves browses from that store. A
 * stream session runs a loop: read a message, wait the common delay, let take() check the scripts
 * and update the store, then send the answer in its scripted form. A browse session takes the
 * pending one-time script together with the request and builds the responses from it. The scripts,
 * the logs and the counters are shared by the sessions and guarded by mutex_, while a Stream
 * belongs to its one session. Sleeping and sending happen outside that lock, so a slow or late
 * answer does not hold up other sessions.
 */
#include "sim/IndexKeeper.h"

#include "sim/KeeperItems.h"
#include "sim/KeeperRecords.h"

#include "base/RyClock.h"
#include "net/WireMessageIds.h"
#include "daverudifc/IndexMetaDataHelper.h"
#include "site/ApplicationId.h"
#include "site/I2LogShipper.h"
#include "xml/IdxMetadata.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace sim {

using namespace databrowse;

namespace {


// The next message of the client; null when it went, its disconnect answered.
std::unique_ptr<KZMessageBase> nextMessage(PeerSession& session) {
    // The receive reports through `other` what came instead of a message; a disconnect request
    // gets its reply here, so callers need only end their loop on null.
    uint32_t other = 0;
    std::unique_ptr<KZMessageBase> message = session.receiveMessageUntilGone(&other);
    if (!message && other == rymsg::SessionDisconnect) session.network().ReplyDisconnect(5);
    return message;
}

// The text goes out in all three forms, while the code field is set in the Answer form alone.
// NoCode therefore keeps the answer class and lacks just the code; OtherClass reuses the class of
// the calls.
KZMessageBase answerOf(long code, const std::string& text, IndexKeeper::AnswerForm form) {
    const bool otherClass = form == IndexKeeper::AnswerForm::OtherClass;
    KZMessageBase answer(I2::kLogShipSubsystem, otherClass ? I2::kLogShipCallClass : I2::kLogShipAnswerClass);
    if (form == IndexKeeper::AnswerForm::Answer) answer.setint64(I2::logship::kAnswerCode, code);
    answer.setstring(I2::logship::kAnswerText, text);
    return answer;
}

} // namespace

IndexKeeper::IndexKeeper(PeerServer& mediaServer, const std::string& folder)
    : mediaServer_(mediaServer), store_(folder) {
    // The handlers capture `this`, and the members are fully built before this body runs. Each
    // handler is set before its service is registered.
    mediaServer.onService(kLogService, [this](PeerSession& s) { serveStream(s); });
    mediaServer.registerService(kLogService);
    mediaServer.onService(kIndexService, [this](PeerSession& s) { serveBrowses(s); });
    mediaServer.registerService(kIndexService);
}

IndexKeeper::~IndexKeeper() { mediaServer_.stop(); }

// `nth` counts from 1: the countdown is lowered before it is compared with 0, so a 0 would wrap to
// a huge number. `code` should not be 0, because 0 in Stream::refused means that the stream is
// unbroken.
void IndexKeeper::refuse(const std::string& op, size_t nth, long code) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_[op].emplace_back(nth, code);
}

void IndexKeeper::scriptAnswer(const std::string& op, size_t nth, AnswerScript how) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[op].emplace_back(nth, how);
}

IndexKeeper::AnswerScript IndexKeeper::scriptedAnswer(const std::string& op) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = answers_.find(op);
    if (it == answers_.end()) return AnswerScript();
    // All countdowns of the operation go down by one for this message. When two of them reach 0
    // together, the one added later decides the answer and both are removed.
    AnswerScript chosen;
    for (auto a = it->second.begin(); a != it->second.end();) {
        if (--a->first == 0) {
            chosen = a->second;
            a = it->second.erase(a);
        } else {
            ++a;
        }
    }
    return chosen;
}

void IndexKeeper::failNextBrowse(int64_t errorCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The setters of next_ fill separate fields, so they can be combined for one browse. An error
    // code outranks the others: answerBrowse then returns before it looks at the stop flag or the
    // extra items.
    next_.errorCode = errorCode;
}

void IndexKeeper::stopNextBrowse() {
    std::lock_guard<std::mutex> lock(mutex_);
    next_.stop = true;
}

void IndexKeeper::addToNextBrowse(std::vector<BrowseData> items) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces items set earlier for the same browse instead of appending to them.
    next_.extra = std::move(items);
}

void IndexKeeper::setDelayMs(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    delayMs_ = ms;
}

void IndexKeeper::delay() const {
    int64_t ms;
    {
        // The value is copied under the lock and the sleep happens after its release, so other
        // sessions and the test's own calls go on meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        ms = delayMs_;
    }
    if (ms > 0) ryclock::sleepMs(ms);
}

std::vector<IndexKeeper::Call> IndexKeeper::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<Call>(calls_.begin(), calls_.end());
}

std::vector<IndexKeeper::Call> IndexKeeper::calls(const std::string& op) const {
    std::vector<Call> out;
    // Works on the copy made by calls(), which takes the lock itself. Moving the matching entries
    // out therefore leaves the log untouched.
    for (Call& c : calls())
        if (c.op == op) out.push_back(std::move(c));
    return out;
}

std::vector<std::shared_ptr<KZMessageBase>> IndexKeeper::browses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return browses_;
}

size_t IndexKeeper::streams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
}

bool IndexKeeper::waitStreamsEnded(int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Also true when no stream has begun yet (0 == 0), so a test must know that its stream reached
    // the keeper before it relies on this wait.
    return waitClockSeconds(streamEnded_, lock, timeoutSec, [&] { return streamsEnded_ == streams_; });
}

std::vector<KeptEntry> IndexKeeper::children(const std::string& path) { return store_.keptChildren(path); }

std::vector<KeptEntry> IndexKeeper::at(const std::string& path) {
    std::optional<KeptEntry> e = store_.keptAt(path);
    return e ? std::vector<KeptEntry>{*e} : std::vector<KeptEntry>{};
}

namespace {

// The records of one logged batch, each list holding one entry a record (I2LogShipper.h). A
// batch whose lists disagree is refused whole.
class ShippedRecords {
public:
    // The lists are held as pointers, not copied, so the message must outlive this object. The
    // cast is needed because the list getters are not const.
    explicit ShippedRecords(const KZMessageBase& call) : c_(const_cast<KZMessageBase&>(call)) {
        using namespace I2::logship;
        paths_ = c_.getstringlist(kPath, false);
        links_ = c_.getstringlist(kLink, false);
        values_ = c_.getstringlist(kMetadataValues, false);
        for (int field : {kDirectory, kMode, kFlags, kSize, kMtime, kArchiveFile, kMetadataTypes, kOffset, kSymlink,
                          kMetadataCounts})
            numbers_[field] = c_.getint64list(field, false);
        const size_t n = size();
        // The link list may be missing, but the number lists checked here must be present, even
        // for a batch of no records. The archive-file list holds three numbers a record: 2 records
        // need 6.
        bool sound = (!links_ || links_->size() == n) && numbers_[kArchiveFile] && numbers_[kArchiveFile]->size() == 3 * n;
        for (int field : {kDirectory, kMode, kFlags, kSize, kMtime, kOffset, kSymlink, kMetadataCounts})
            sound = sound && numbers_[field] && numbers_[field]->size() == n;
        size_t metadata = 0;
        // A count must lie in 0 to 65536 before the batch can pass; the loop stops at the first
        // one outside. The sum of the counts must then equal the lengths of both the type list and
        // the value list, a missing list counting as empty. Counts 2, 0 and 3 need 5 types and 5
        // values. These checks let next() index the lists without testing bounds.
        for (size_t i = 0; sound && i < n; ++i) {
            const int64_t count = (*numbers_[kMetadataCounts])[i];
            sound = count >= 0 && uint64_t(count) <= kMaxMetadata;
            metadata += size_t(count);
        }
        const size_t types = numbers_[kMetadataTypes] ? numbers_[kMetadataTypes]->size() : 0;
        sound_ = sound && metadata == types && metadata == (values_ ? values_->size() : 0);
    }
    bool sound() const { return sound_; }
    size_t size() const { return paths_ ? paths_->size() : 0; }
    const std::string& path(size_t i) const { return (*paths_)[i]; }

    // The entry of record i, in order (the metadata of the records before it counted off).
    KeptEntry next(size_t i) {
        using namespace I2::logship;
        KeptEntry e;
        e.path = (*paths_)[i];
        e.directory = number(kDirectory, i) != 0;
        e.mode = uint64_t(number(kMode, i));
        e.flags = uint64_t(number(kFlags, i));
        e.size = uint64_t(number(kSize, i));
        e.mtime = uint64_t(number(kMtime, i));
        for (size_t k = 0; k < 3; ++k) e.afile[k] = uint64_t(number(kArchiveFile, 3 * i + k));
        e.link = links_ ? (*links_)[i] : std::string();
        e.offset = uint64_t(number(kOffset, i));
        e.symlink = number(kSymlink, i) != 0;
        const size_t count = size_t(number(kMetadataCounts, i));
        // The type and value lists may be null when no record has metadata, so they are touched
        // only for a count above 0.
        if (count > 0) {
            e.metadata = packMetadata(numbers_[kMetadataTypes]->data() + metadataAt_, values_->data() + metadataAt_,
                                      count, e.path);
            metadataAt_ += count;
        }
        return e;
    }

private:
    static constexpr uint64_t kMaxMetadata = 1u << 16;
    int64_t number(int field, size_t i) const { return (*numbers_[field])[i]; }

    KZMessageBase& c_;
    const std::vector<std::string>* paths_ = nullptr;
    const std::vector<std::string>* links_ = nullptr;
    const std::vector<std::string>* values_ = nullptr;
    // The number lists by field (the highest field number is the last).
    std::array<const std::vector<int64_t>*, I2::logship::kMetadataCounts + 1> numbers_{};
    size_t metadataAt_ = 0;
    bool sound_ = false;
};

// A missing argument reads as empty text, so a short call takes the path of an empty value instead
// of reading past the list.
std::string argOf(const std::vector<std::string>& args, size_t i) { return i < args.size() ? args[i] : std::string(); }

// A version-2 stream names its subclient by GUID; the keeper files it under the application id
// that the site gives that GUID in the stream's domain, so both roads name a subclient alike.
// A GUID the site does not know stays as it came.
KeeperScope scopeOf(const std::string& domain, const std::string& subclientGuid) {
    unsigned long orbGrid = 0;
    std::pair<unsigned int, unsigned int> key;
    rysite::ApplicationRecord record;
    // The GUID is compared only within the stream's own domain. A domain that is not a decimal
    // number skips the search and keeps the GUID as well.
    if (rysite::readDecimal(domain, orbGrid) &&
        rysite::ApplicationTable::instance().findIf(
            [&](const std::pair<unsigned int, unsigned int>& k, const rysite::ApplicationRecord& r) {
                return k.first == orbGrid && r.subclientGuid == subclientGuid;
            },
            key, record))
        return KeeperScope{domain, std::to_string(key.second)};
    return KeeperScope{domain, subclientGuid};
}

} // namespace

// The caller holds mutex_, which is not recursive, so no lock is taken here. A script that fires
// is erased, and its code in stream.refused makes take() turn away the stream's later calls.
bool IndexKeeper::scriptedRefusal(const std::string& op, Stream& stream) {
    auto it = refusals_.find(op);
    if (it == refusals_.end()) return false;
    for (auto r = it->second.begin(); r != it->second.end(); ++r) {
        if (--r->first == 0) {
            stream.refused = r->second;
            it->second.erase(r);
            return true;
        }
    }
    return false;
}

long IndexKeeper::takeRecords(const KZMessageBase& call, long long session, Stream& stream, std::string& why) {
    ShippedRecords records(call);
    // The whole batch is checked before a record is counted or logged, so an unsound one uses up
    // no script countdown.
    if (!records.sound()) {
        why = "the records of the message do not agree";
        return stream.refused = -1;
    }
    std::vector<KeptEntry> entries;
    entries.reserve(records.size());
    std::string failure;
    for (size_t i = 0; i < records.size(); ++i) {
        // The script is asked before the record is logged or unpacked. If a refusal is due at the
        // third record of five, the first two are logged and stored, the third and the rest are
        // neither, and the batch is answered with the scripted code.
        if (scriptedRefusal(I2::logship::kRecordOp, stream)) break;
        // The counter runs over all streams and goes on past the limit, so the log holds the first
        // 10000 record calls the keeper met, not 10000 a stream.
        if (++recordCalls_ <= kKeptRecordCalls) {
            Call c;
            c.session = session;
            c.op = I2::logship::kRecordOp;
            c.jobId = call.getint64(I2::logship::kJobId);
            c.path = records.path(i);
            calls_.push_back(std::move(c));
        }
        // Records of a stream that is not open are logged but not kept, and that alone is no
        // refusal. The state cannot change within a batch, so next() is called for all its records
        // in order or for none.
        if (!stream.open) continue;
        try {
            entries.push_back(records.next(i));
        } catch (const std::exception& e) {
            failure = e.what();
            break;
        }
    }
    // The records before a refused or failing one are kept; nothing after it is.
    try {
        store_.add(stream.jobId, entries, stream.number);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A failure while unpacking or storing replaces a scripted code with -1 and supplies the text.
    // After a scripted refusal alone, `why` keeps the caller's text.
    if (!failure.empty()) {
        why = failure;
        stream.refused = -1;
    }
    return stream.refused;
}

long IndexKeeper::take(const KZMessageBase& call, long long session, Stream& stream, std::string& why) {
    Call c;
    c.session = session;
    c.op = call.getstring(I2::logship::kOp);
    c.jobId = call.getint64(I2::logship::kJobId);
    // Held to the end of the call: takeRecords and scriptedRefusal rely on it, and the call's log
    // entry and its effect on the store are one step for other sessions.
    std::lock_guard<std::mutex> lock(mutex_);
    // Comes before the scripts and the log, so calls on a broken stream neither lower a refusal
    // countdown nor show up in calls().
    if (stream.refused != 0) return stream.refused;
    if (c.op == I2::logship::kRecordOp) return takeRecords(call, session, stream, why);
    if (auto* args = const_cast<KZMessageBase&>(call).getstringlist(I2::logship::kArgs, false)) c.args = *args;
    if (scriptedRefusal(c.op, stream)) return stream.refused;
    // Logged before it is carried out, so a call that matches no branch below, or that throws
    // there, is still in the log.
    calls_.push_back(c);
    try {
        if (c.op == "InitLogging" && !stream.open) {
            // The shipped arguments: job id, stream id, subclient GUID, domain id, index
            // application type, backup type, media server client name.
            const KeeperScope scope = scopeOf(argOf(c.args, 3), argOf(c.args, 2));
            stream.jobId = uint64_t(c.jobId);
            stream.number = store_.beginStream(stream.jobId, scope,
                                               KeeperStore::levelOfIdxBkpType(std::atoll(argOf(c.args, 5).c_str())));
            // Set after beginStream has returned: if that throws, the stream counts as not open
            // and endOpen has nothing to end.
            stream.open = true;
        } else if (c.op == "LogCommand" && stream.open) {
            std::unique_ptr<KZMessageBase> command(KZMessageBase::createFromXml(argOf(c.args, 1)));
            // A command that does not parse or is of another kind is left at its log entry, and
            // the call is still answered with 0.
            if (command && command->getstring(kCommandKind) == kIncrDirChangeCommand) {
                DirChangeLines lines;
                const std::string text = command->getstring(kCommandLines);
                lines.feed(text.data(), text.size());
                for (const DirChangeLines::Listing& l : lines.take(true)) store_.setListing(stream.jobId, l.first, l.second, stream.number);
            }
        } else if (c.op == "CommitArchiveFile" && stream.open && argOf(c.args, 1) == "0") {
            // A validity report ("(a,b,c)@offset", number 0; an archive file's announcement
            // carries 1): the stream's entries so far stay if the stream fails.
            uint64_t afile[3] = {0, 0, 0};
            unsigned long long validThrough = 0;
            const std::string at = argOf(c.args, 0);
            // All four numbers must be read: "(1,2,3)@400" gives the archive file 1, 2, 3 and the
            // offset 400. Anything less is refused with -1 through the catch below.
            if (std::sscanf(at.c_str(), "(%" SCNu64 ",%" SCNu64 ",%" SCNu64 ")@%llu", &afile[0], &afile[1], &afile[2],
                            &validThrough) != 4)
                throw ScriptError("keeper: a validity report without its archive file: " + at);
            store_.markRestartPoint(stream.jobId, afile, validThrough, stream.number);
        } else if (c.op == "FinishLogging" && stream.open) {
            // Closed before the store is told, so if endStream throws, the endOpen that follows
            // the refusal does not end the stream a second time. An argument other than "1" ends
            // it as suspended. The session may then begin another stream with InitLogging.
            stream.open = false;
            store_.endStream(stream.jobId, argOf(c.args, 0) == "1", stream.number);
        }
    } catch (const std::exception& e) {
        why = e.what();
        stream.refused = -1;
        return -1;
    }
    return 0;
}

// Clearing `open` first makes a second call do nothing, which matters because both a refusal and
// the session's end come here. Exceptions are swallowed since this also runs from a destructor,
// where one that escaped would end the program.
void IndexKeeper::endOpen(KeeperStore& store, Stream& stream) {
    if (!stream.open) return;
    stream.open = false;
    try {
        store.endStream(stream.jobId, false, stream.number);
    } catch (const std::exception&) {
    }
}

void IndexKeeper::serveStream(PeerSession& session) {
    session.setLogging(false); // the calls are logged here, without their metadata texts
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++streams_;
    }
    // Counted once the stream's job has its state (after EndOpen below).
    struct CountEnded {
        // Declared before `stream` and endOpenAtEnd because locals are destroyed in reverse order:
        // the job is ended first and the stream counted afterwards, so waitStreamsEnded does not
        // return before the job has its final state.
        IndexKeeper& keeper;
        ~CountEnded() {
            std::lock_guard<std::mutex> lock(keeper.mutex_);
            ++keeper.streamsEnded_;
            keeper.streamEnded_.notify_all();
        }
    } countEnded{*this};
    Stream stream;
    // A stream whose session goes without FinishLogging, whichever way it goes, never ended
    // its backup.
    struct EndOpen {
        KeeperStore& store;
        Stream& stream;
        ~EndOpen() { endOpen(store, stream); }
    } endOpenAtEnd{store_, stream};
    for (;;) {
        std::unique_ptr<KZMessageBase> call = nextMessage(session);
        if (!call) break;
        delay();
        // Sent only with a code other than 0; take() overwrites it when the call itself fails.
        std::string why = "refused by script";
        long code = take(*call, session.handle(), stream, why);
        // A refused stream takes nothing more: its job is suspended before the client hears of
        // the refusal, so that a resume it starts then finds the job as the restart point left
        // it, and this session's end, however late, has no stream left to end.
        if (code != 0) endOpen(store_, stream);
        // Counts messages, not records: a batch of 50 records lowers an answer script by 1 but can
        // lower a refusal script by up to 50. Messages of a refused stream count here too.
        const AnswerScript how = scriptedAnswer(call->getstring(I2::logship::kOp));
        const KZMessageBase answer = answerOf(code, code ? why : "", how.form);
        if (how.delayMs != 0) ryclock::sleepMs(how.delayMs);
        try {
            if (how.copies == 1) {
                session.sendMessage(answer);
            } else {
                std::string text;
                answer.serialize(text);
                // The serialized answer is repeated in one write, so the client can get both
                // copies of a doubled answer together. A count of 0 or below gives an empty list,
                // hence no answer.
                session.sendXml(answer.getTagID(), std::vector<std::string>(size_t(std::max(how.copies, 0)), text));
            }
        } catch (const ScriptError&) {
            break; // the client went (it may have given up waiting for a late answer)
        }
    }
}

BrowseData IndexKeeper::itemOf(const KeptEntry& entry) {
    BrowseData item;
    item.setstring(9, keeperpath::nameOf(entry.path));
    item.getobject<ItemFlags>(1)->setint64(2, entry.directory ? 1 : 0);
    item.getobject<ItemArchiveData>(21);
    putMetadata(entry, item);
    return item;
}

// Serves as the filter for childrenInAnyJob, so the decision is made for each child of the listed
// folder.
bool IndexKeeper::listedWithMetadata(const KeptEntry& entry) {
    return entry.directory || keeperpath::nameOf(entry.path) == kBagEntry;
}

void IndexKeeper::answerBrowse(PeerSession& session, const KZMessageBase& request, const NextBrowse& script) {
    // This single response is the whole answer: the closing response of type 5 does not follow it.
    if (script.errorCode != 0) {
        BrowseResponse failed;
        failed.setint64(1, 3);
        BrowseError error;
        error.setint64(1, script.errorCode);
        error.setstring(2, "error " + std::to_string(script.errorCode));
        failed.getlist<BrowseError>(7)->push_back(error);
        session.sendMessage(failed);
        return;
    }
    // Walks down the nested objects that name the view. A missing link anywhere leaves the view
    // empty, and the request then goes to the file-system view.
    const KZMessageBase* details = request.findobject(21);
    const KZMessageBase* context = details ? details->findobject(2) : nullptr;
    const KZMessageBase* location = context ? context->findobject(2) : nullptr;
    const KZMessageBase* database = location ? location->findobject(6) : nullptr;
    const std::string view = database ? database->getstring(5) : std::string();
    // Only the first path of the request is used; without one the path is empty.
    const KZObjectList* paths = request.findobjectlist(4);
    const std::string path = paths && !paths->empty() ? paths->at(0).getstring(1) : std::string();
    const int64_t op = request.getint64(1);
    if (view != "JOBINFO") {
        // The scripted stop and extra items are not passed on, so they have no effect on a browse
        // of this kind, though they are used up by it.
        files_.answer(session, request);
        return;
    }

    BrowseResponse result;
    result.setint64(1, 0);
    std::vector<BrowseData>* items = result.getobject<BrowseResult>(9)->getlist<BrowseData>(6);
    // Another operation number is not an error: its result lists just the scripted extra items, if
    // there are any.
    if (view == "JOBINFO" && (op == 0 || op == 1)) {
        std::vector<KeptEntry> kept;
        if (op == 0) {
            kept = store_.childrenInAnyJob(path, listedWithMetadata);
        } else if (std::optional<KeptEntry> e = store_.entryInAnyJob(path)) {
            kept.push_back(std::move(*e));
        }
        for (const KeptEntry& e : kept) items->push_back(itemOf(e));
    }
    for (const BrowseData& extra : script.extra) items->push_back(extra);
    session.sendMessage(result);
    if (script.stop) {
        // The client has the items by now but not the closing response of type 5, so it sees a
        // browse that broke off midway.
        session.drop();
        return;
    }
    BrowseResponse end;
    end.setint64(1, 5);
    session.sendMessage(end);
}

void IndexKeeper::serveBrowses(PeerSession& session) {
    while (std::unique_ptr<KZMessageBase> request = nextMessage(session)) {
        NextBrowse script;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (mediaServer_.recording()) browses_.emplace_back(request->clone());
            // Taken and cleared under one lock, so a script serves a single browse even when
            // several sessions ask at once. The reset is needed because a move leaves the error
            // code and the stop flag as they were, and the following browse would meet them again.
            script = std::move(next_);
            next_ = NextBrowse();
        }
        delay();
        answerBrowse(session, *request, script);
        // After a scripted stop the session is dropped, and nothing more is to be read from it.
        if (session.closed()) return;
    }
}

} // namespace sim
