/*
 * Records what an indexing run sends: most calls leave a formatted line in a log shared with the
 * test, and calls that return a code take it from a table of planned failures. A file arrives in
 * two steps: sendMetaDataInfo holds its ids and text in pending_, and the next successful
 * sendFileInfo joins them with the header into one entry and one log line.
 * ScopedRecordingConnections installs a maker that hands out such connections, all writing to one
 * record, and puts the former maker back when it ends.
 */
#include "tests/metadata/RecordingConnection.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace mdtest {

namespace {
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text is cut at 4095 characters, since vsnprintf keeps one byte of the buffer for the
// terminator.
std::string format(const char* fmt, ...) {
    char buf[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}
} // namespace

// Calls are counted per connection, not per record, so a new connection starts at 1 again. After
// fail("backupDone", 5, 3), calls 1 and 2 give 0, and the third and later ones give 5.
int RecordingConnection::result(const std::string& call) {
    int n = ++calls_[call];
    auto it = record_->failures.find(call);
    return it != record_->failures.end() && n >= it->second.first ? it->second.second : 0;
}

int RecordingConnection::initialize(uint64_t domainId, uint64_t appId, uint64_t appType, RYBkpLevel level,
                                    const std::string& jobToken, const std::string& ms, const std::string& msClient,
                                    uint64_t options) {
    record_->log.push_back(format("initialize domain=%" PRIu64 " app=%" PRIu64 " appType=%" PRIu64
                                  " level=%u token=%s ms=%s msClient=%s options=0x%" PRIx64,
                                  domainId, appId, appType, level, jobToken.c_str(), ms.c_str(), msClient.c_str(),
                                  options));
    // The line is logged before the result is looked up, so a call told to fail still shows in the
    // log. The metadata and header calls below do the reverse and leave no trace when they fail.
    return result("initialize");
}

void RecordingConnection::setSkipPushForPlayback(bool skip) {
    record_->log.push_back(format("setSkipPushForPlayback %d", int(skip)));
}

void RecordingConnection::setStreamJobId(uint64_t jobId) {
    record_->log.push_back(format("setStreamJobId %" PRIu64, jobId));
}

int RecordingConnection::sendAfileInfo(ArchiveFileId_t* afile, bool allValid, uint64_t time, uint64_t flags) {
    record_->log.push_back(format("sendAfileInfo (%u,%u,%u) allValid=%d time=%" PRIu64 " flags=0x%" PRIx64,
                                  afile->orbGridId, afile->aGroupNumber, afile->aFileNumber, int(allValid), time,
                                  flags));
    return result("sendAfileInfo");
}

int RecordingConnection::sendMetaDataInfo(IdxMetadata::IdxMetaData* m) {
    int rc = result("sendMetaDataInfo");
    if (rc != 0) return rc;
    const uint32_t tag = IdxMetadata::IdxMetaData::Tag;
    // Starts from an empty entry, so a part this message lacks stays empty instead of keeping the
    // previous file's value.
    pending_ = RecordedEntry();
    if (KZMessageBase* info = m->getobject(1, 1, tag, 0xB4E5D0, 101, 1, false)) {
        pending_.objectGuid = info->getstring(13, 16, 0x651935BA, 0x907A48);
        pending_.parentGuid = info->getstring(14, 20, 0x651935BA, 0xC21292);
        if (KZMessageBase* db = info->getobject(12, 15, 0x651935BA, 0x843769, 101, 0, false))
            pending_.dbName = db->getstring(2, 5, 0x65F65749, 0xB81AC0);
    }
    if (KZMessageBase* time = m->getobject(11, 11, tag, 0x543D21, 101, 37, false))
        pending_.timeGuid = time->getstring(1, 1, 0x65999426, 0x309689);
    if (KZMessageBase* text = m->getobject(36, 36, tag, 0x80960C, 101, 84, false)) {
        // Tells a text that is present but empty from none at all; the log shows "-" for the
        // latter.
        pending_.hasText = true;
        pending_.text = text->getstring(1, 1, 0x65185EA9, 0x437CE7);
    }
    hasPending_ = true;
    return 0;
}

int RecordingConnection::sendFileInfo(ZBFileHeader* h, uint64_t offset, const char* link, uint64_t aux) {
    // A failure returns before pending_ is used, so a repeated call still finds its metadata.
    int rc = result("sendFileInfo");
    if (rc != 0) return rc;
    RecordedEntry e = hasPending_ ? pending_ : RecordedEntry();
    // Metadata belongs to one header: a second header without new metadata gets empty ids and no
    // text.
    hasPending_ = false;
    // The name is taken by length, not up to a terminator, and never beyond the array. The entry's
    // nameLength keeps the header's own number, even when it was larger.
    uint32_t n = h->nameLength <= sizeof h->name ? h->nameLength : uint32_t(sizeof h->name);
    e.path.assign(h->name, n);
    e.nameLength = h->nameLength;
    e.mode = h->mode;
    // The file type sits in the top four bits of a 16-bit mode: 0x41ED gives 0x4000, a folder, and
    // 0x81A4 gives 0x8000, a file.
    e.folder = (h->mode & 0xF000) == 0x4000;
    e.field16 = h->opaqueE;
    e.field17 = h->bitWord;
    e.field27 = h->clientValue;
    record_->entries.push_back(e);
    // Only the log line is shortened, the entry keeps the whole text: 200 characters are shown,
    // 201 become "<201 chars>".
    std::string text = !e.hasText ? "-" : e.text.size() > 200 ? "<" + std::to_string(e.text.size()) + " chars>" : e.text;
    for (size_t k = 0; k < text.size(); ++k)
        if (text[k] == '\n') text.replace(k, 1, "\\n");
    record_->log.push_back(format("entry %s %s mode=0x%" PRIx64 " nameLength=%u magic=0x%X lead=%u opaqueA=%u "
                                  "field16=%u field17=0x%X field19=0x%X field27=%d flags=0x%" PRIx64
                                  " offset=%" PRIu64 " link=%s aux=%" PRIu64 " db=%s object=%s parent=%s time=%s text=%s",
                                  e.path.c_str(), e.folder ? "folder" : "file", e.mode, e.nameLength, h->magic,
                                  h->leadWord, h->opaqueA, e.field16, e.field17, h->flags2, e.field27, h->flags,
                                  offset, link ? link : "(null)", aux, e.dbName.c_str(), e.objectGuid.c_str(),
                                  e.parentGuid.c_str(), e.timeGuid.c_str(), text.c_str()));
    return 0;
}

int RecordingConnection::backupDone(int status) {
    record_->log.push_back(format("backupDone %d", status));
    return result("backupDone");
}

ScopedRecordingConnections::ScopedRecordingConnections() : record(std::make_shared<ConnectionRecord>()) {
    // The maker holds the record itself and not this object, so a connection that outlives the
    // scope can still write to it.
    std::shared_ptr<ConnectionRecord> shared = record;
    previous_ = mdseam::SetIndexingConnectionMaker([shared]() -> std::unique_ptr<IndexingConnection> {
        ++shared->connectionsMade;
        return std::unique_ptr<IndexingConnection>(new RecordingConnection(shared));
    });
}

ScopedRecordingConnections::~ScopedRecordingConnections() { mdseam::SetIndexingConnectionMaker(previous_); }

} // namespace mdtest
