#include "site/I2LogShipper.h"

#include "base/HugePages.h"
#include "net/HostTable.h"
#include "xml/KZXmlText.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace I2 {

using namespace logship;

namespace {

// The batch's lists: texts, and numbers (see I2LogShipper.h for what each holds).
constexpr std::array<int, 3> kStringLists = {kPath, kLink, kMetadataValues};
constexpr std::array<int, 10> kNumberLists = {kDirectory, kMode,           kFlags,          kSize,   kMtime,
                                               kArchiveFile, kMetadataTypes, kMetadataCounts, kOffset, kSymlink};

// A message that does not fit a frame is refused before any of it is sent: the session stays
// in step.
bool tooLarge(const COzError& err) { return err.IsError() && FXErrorUtil::GetErrNo(err) == EMSGSIZE; }

// The most a record's list entries take in a batch's text (see kzxml::listTextEntryBound).
size_t frameBytesOf(const FSIUpdateIndexItem10& record) {
    auto text = [](const char* value) { return kzxml::listTextEntryBound(value ? std::strlen(value) : 0); };
    const uint32_t count = record.metaData ? record.metaDataCount : 0;
    size_t bytes = text(record.path) + text(record.link);
    for (uint32_t i = 0; i < count; ++i) bytes += text(record.metaData[i].value);
    // Directory, mode, flags, size, mtime, three archive-file numbers, the count, offset,
    // symbolic link, and a type per value.
    const size_t numbers = 11 + size_t(count);
    return bytes + numbers * kzxml::kListNumberEntryBound;
}

} // namespace

std::unique_ptr<LogShipper> LogShipper::open(const std::string& snMangledHostName, COzError& error) {
    error = COzError::Success();
    if (!rynet::servesApart(snMangledHostName, kService)) return nullptr;
    std::unique_ptr<LogShipper> shipper(new LogShipper);
    error = shipper->session_.Attach_RemoteService(snMangledHostName.c_str(), kService, "", kWaitSec);
    if (error.IsError()) return nullptr;
    return shipper;
}

LogShipper::~LogShipper() {
    if (!sendAll().IsError()) readAnswers(0);
    session_.Disconnect(kWaitSec);
}

void LogShipper::addToBatch(long long jobId, const FSIUpdateIndexItem10& record, size_t frameBytes) {
    if (!batch_) {
        batch_.reset(new KZMessageBase(kLogShipSubsystem, kLogShipCallClass));
        batch_->setstring(kOp, kRecordOp);
    }
    KZMessageBase& b = *batch_;
    if (batchRecords_ == 0) b.setint64(kJobId, jobId);
    const char* path = record.path ? record.path : "";
    const char* link = record.link ? record.link : "";
    std::vector<std::string>* paths = b.getstringlist(kPath);
    std::vector<std::string>* links = b.getstringlist(kLink);
    paths->emplace_back(path);
    links->emplace_back(link);
    batchBytes_ += paths->back().size() + links->back().size();
    b.getint64list(kDirectory)->push_back(record.isDirectory);
    b.getint64list(kMode)->push_back(int64_t(record.mode));
    b.getint64list(kFlags)->push_back(int64_t(record.flags));
    b.getint64list(kSize)->push_back(int64_t(record.size));
    b.getint64list(kMtime)->push_back(int64_t(record.mtime));
    std::vector<int64_t>* afile = b.getint64list(kArchiveFile);
    for (uint64_t part : record.afile) afile->push_back(int64_t(part));
    std::vector<int64_t>* types = b.getint64list(kMetadataTypes);
    std::vector<std::string>* values = b.getstringlist(kMetadataValues);
    const uint32_t count = record.metaData ? record.metaDataCount : 0;
    for (uint32_t i = 0; i < count; ++i) {
        types->push_back(int64_t(record.metaData[i].typeId));
        values->emplace_back();
        rymem::assign(values->back(), record.metaData[i].value ? record.metaData[i].value : "");
        batchBytes_ += values->back().size();
    }
    b.getint64list(kMetadataCounts)->push_back(count);
    b.getint64list(kOffset)->push_back(int64_t(record.offset));
    b.getint64list(kSymlink)->push_back(record.isSymlink);
    batchFrameBytes_ += frameBytes;
    ++batchRecords_;
}

COzError LogShipper::checkInStep() {
    if (!due_.empty()) return COzError::Success();
    const CRyNetwork::RequestState state = session_.CheckBeforeRequest();
    if (state == CRyNetwork::RequestState::Ready || state == CRyNetwork::RequestState::NotConnected)
        return COzError::Success();   // a session dropped before fails at the send, as it did
    const bool spare = state == CRyNetwork::RequestState::UnreadBytes;
    session_.DropOutOfStep(spare ? "the log keeper sent what no call waits for" : "the log keeper ended the session");
    return FXErrorUtil::ErrorInt(FX_HERE, -1, spare ? "The log keeper sent an answer that no call waits for"
                                                    : "The log keeper ended the session");
}

LogShipper::BatchMark LogShipper::markBatch() {
    BatchMark mark;
    static_assert(std::tuple_size<decltype(mark.strings)>::value == kStringLists.size() &&
                  std::tuple_size<decltype(mark.numbers)>::value == kNumberLists.size());
    mark.records = batchRecords_;
    mark.bytes = batchBytes_;
    mark.frameBytes = batchFrameBytes_;
    if (!batch_) return mark;
    for (size_t i = 0; i < kStringLists.size(); ++i) mark.strings[i] = batch_->getstringlist(kStringLists[i])->size();
    for (size_t i = 0; i < kNumberLists.size(); ++i) mark.numbers[i] = batch_->getint64list(kNumberLists[i])->size();
    return mark;
}

void LogShipper::cutBatch(const BatchMark& mark) {
    batchRecords_ = mark.records;
    batchBytes_ = mark.bytes;
    batchFrameBytes_ = mark.frameBytes;
    if (!batch_) return;
    // The lists keep their room, so a long stream does not grow them anew for every batch.
    for (size_t i = 0; i < kStringLists.size(); ++i) batch_->getstringlist(kStringLists[i])->resize(mark.strings[i]);
    for (size_t i = 0; i < kNumberLists.size(); ++i) batch_->getint64list(kNumberLists[i])->resize(mark.numbers[i]);
}

COzError LogShipper::sendBatch() {
    if (!batch_ || batchRecords_ == 0) return COzError::Success();
    if (COzError err = checkInStep(); err.IsError()) return err;
    // A batch too large for a frame is not sent and stays as it is (see sendRecordBatch).
    COzError err = session_.SendXMLMessage(batch_.get(), 0, kWaitSec);
    if (tooLarge(err)) return err.Push(FX_HERE);
    const size_t records = batchRecords_;
    cutBatch(BatchMark());
    if (err.IsError()) return err.Push(FX_HERE);
    recordsSent_ += records;
    due_.push_back(kRecordOp);
    return COzError::Success();
}

COzError LogShipper::sendAll() {
    COzError err = sendBatch();
    if (tooLarge(err)) cutBatch(BatchMark());
    return err;
}

// The batch goes out after `record` joined it at `mark`. A record that would take a batch past
// kBatchFrameBytes starts a batch of its own (see ship), so only a record alone in its batch
// can fail to fit a frame: it alone is refused (EMSGSIZE, the error of its own call) and the
// stream goes on. Were a batch of several too large all the same, the records before `record`
// go on their own and it is tried alone.
COzError LogShipper::sendRecordBatch(long long jobId, const FSIUpdateIndexItem10& record, size_t frameBytes,
                                     const BatchMark& mark) {
    COzError err = sendBatch();
    if (tooLarge(err) && mark.records > 0) {
        cutBatch(mark);
        err = sendBatch();
        if (tooLarge(err)) {
            // Cannot happen within the frame bound above; were it to, the whole batch would be
            // lost with only this record's call told.
            cutBatch(BatchMark());
            return err;
        }
        if (err.IsError()) return err;
        addToBatch(jobId, record, frameBytes);
        err = sendBatch();
    }
    if (tooLarge(err)) {
        cutBatch(BatchMark());
        COzError heard = readAnswers(kMessagesInFlight);
        return heard.IsError() ? heard : err;
    }
    if (err.IsError()) return err;
    return readAnswers(kMessagesInFlight);
}

COzError LogShipper::ship(const std::string& op, long long jobId, const std::vector<std::string>& args,
                          const FSIUpdateIndexItem10* record) {
    if (record) {
        // A record that would take the batch past what a frame holds goes into the next one:
        // the batch built so far, which fits, goes out first. When that fails, this record's
        // call fails too, and the record is not taken.
        const size_t frameBytes = frameBytesOf(*record);
        if (batchRecords_ > 0 && batchFrameBytes_ + frameBytes > kBatchFrameBytes) {
            COzError err = sendAll();
            if (!err.IsError()) err = readAnswers(kMessagesInFlight);
            if (err.IsError()) return err;
        }
        const BatchMark mark = markBatch();
        addToBatch(jobId, *record, frameBytes);
        const uint64_t limit = std::clamp<uint64_t>(recordsSent_ / kBatchGrowth, 1, kBatchRecords);
        if (batchRecords_ < limit && batchBytes_ < kBatchBytes && batchFrameBytes_ <= kBatchFrameBytes)
            return COzError::Success();
        return sendRecordBatch(jobId, *record, frameBytes, mark);
    }
    // Any other call first hears every answer still due.
    COzError before = sendAll();
    if (!before.IsError()) before = readAnswers(0);
    if (!before.IsError()) before = checkInStep();
    if (before.IsError()) return before;
    KZMessageBase call(kLogShipSubsystem, kLogShipCallClass);
    call.setstring(kOp, op);
    call.setint64(kJobId, jobId);
    call.setstringlist(kArgs, &args);
    COzError err = session_.SendXMLMessage(&call, 0, kWaitSec);
    if (err.IsError()) return err.Push(FX_HERE);
    due_.push_back(op);
    return readAnswers(0);
}

namespace {

// Only the answer class with its code answers a call.
bool isAnswer(const KZMessageBase* message) {
    static const uint32_t answerTag = KZMessageBase(kLogShipSubsystem, kLogShipAnswerClass).getTagID();
    return message && message->getTagID() == answerTag && message->isset(kAnswerCode);
}

} // namespace

COzError LogShipper::readAnswers(size_t due) {
    COzError first = COzError::Success();
    while (due_.size() > due) {
        const std::string op = due_.front();
        due_.pop_front();
        unsigned long tag = 0;
        KZMessageBase* answer = nullptr;
        COzError err = session_.ReceiveXMLMessage(&tag, &answer, nullptr, 0, kWaitSec);
        std::unique_ptr<KZMessageBase> held(answer);
        if (err.IsError() || !isAnswer(held.get())) {
            // No answer in step: the session goes, so that an answer still on its way can never
            // be read as a later call's. Nothing due can be read any more.
            due_.clear();
            session_.DropOutOfStep(err.IsError() ? "the log keeper's answer did not come"
                                                 : "the log keeper sent something else than an answer");
            if (first.IsError()) return first;
            if (err.IsError()) return err.Push(FX_HERE);
            return FXErrorUtil::ErrorInt(FX_HERE, -1, "The log keeper's message for %s (class 0x%lX) is not an answer",
                                         op.c_str(), (unsigned long)tag);
        }
        if (first.IsError()) continue;
        const int64_t code = held->getint64(kAnswerCode);
        if (code != 0)
            first = FXErrorUtil::ErrorErrNo(FX_HERE, long(code), "The log keeper refused %s: %s", op.c_str(),
                                            held->getstring(kAnswerText).c_str());
    }
    return first;
}

} // namespace I2
