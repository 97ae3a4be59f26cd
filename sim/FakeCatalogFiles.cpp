/*
 * Carries out file requests on byte strings held in a map. The FakeMountd calls answer() for the
 * one request tag registered here; an open turns a name into a handle, and the later operations
 * find name and position through it, so two handles on one file share its bytes but not their
 * positions. The setters leave one-shot scripts that answer() uses up. One mutex covers files,
 * handles and scripts, and answer() holds it throughout, so requests are carried out one at a
 * time.
 */
#include "sim/FakeCatalogFiles.h"

#include "msgRouter/CatalogFileWire.h"
#include "xml/Indexing.h"

#include <algorithm>

namespace sim {

using namespace catalogwire;

FakeCatalogFiles::FakeCatalogFiles(FakeMountd& mountd) : mountd_(mountd) {
    mountd.onRequest(Indexing::CatalogServerRemoteFileReq::Tag,
                     [this](const KZMessageBase& request) { return answer(request); });
}

FakeCatalogFiles::~FakeCatalogFiles() { mountd_.server().stop(); }

// A file that does not exist and one that is empty both give an empty string.
std::string FakeCatalogFiles::contents(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(name);
    return it == files_.end() ? std::string() : it->second;
}

// Positions of open handles stay as they are, so after a shorter content a handle may stand past
// the end; reads there give no bytes.
void FakeCatalogFiles::setContents(const std::string& name, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = bytes;
}

size_t FakeCatalogFiles::openHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.size();
}

void FakeCatalogFiles::failNext(int operation, int64_t code, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the failure fields are set, so an omitErrorCodeNext() for the same operation still
    // holds and both act on one request. A second failNext() before that request replaces the
    // first.
    Script& s = scripts_[operation];
    s.fail = true;
    s.code = code;
    s.text = text;
}

void FakeCatalogFiles::omitErrorCodeNext(int operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[operation].omitCode = true;
}

void FakeCatalogFiles::openWithHandleZeroNext() {
    std::lock_guard<std::mutex> lock(mutex_);
    handleZeroNext_ = true;
}

void FakeCatalogFiles::damageNextRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    damageNextRead_ = true;
}

void FakeCatalogFiles::setNumberReplies(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    numberReplies_ = on;
}

std::unique_ptr<KZMessageBase> FakeCatalogFiles::answer(const KZMessageBase& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int op = int(request.getint64(kReqOperation));
    const uint64_t handle = uint64_t(request.getint64(kReqHandle));
    // Only a write can go unanswered, when its first argument is 0. In an open the same field
    // holds the mode, so it must not be read this way for other operations.
    const bool wantsReply = op != kWrite || request.getint64(kReqFirstArgument) != 0;
    // Taken out before anything is checked, so a script is spent on one request even if that
    // request fails for another reason, such as an unknown handle.
    Script script;
    auto scripted = scripts_.find(op);
    if (scripted != scripts_.end()) {
        script = scripted->second;
        scripts_.erase(scripted);
    }
    auto reply = std::make_unique<Indexing::CatalogServerRemoteFileResp>();
    if (numberReplies_) reply->setint64(kRespRequestNumber, request.getint64(kReqRequestNumber));
    // Moves the reply out, so each path calls it once, as its last step, with the value fields
    // already set.
    auto done = [&](int64_t code, const std::string& text) -> std::unique_ptr<KZMessageBase> {
        if (!wantsReply) return nullptr;
        if (!script.omitCode) reply->setint64(kRespErrorCode, code);
        if (!text.empty()) reply->setstring(kRespErrorText, text);
        return std::move(reply);
    };
    auto open = open_.find(handle);
    if (open != open_.end()) {
        OpenFile& file = open->second;
        // A write that nobody hears fail leaves its error for the next reply that is heard.
        if (!wantsReply && script.fail && file.stickyCode == 0) {
            file.stickyCode = script.code;
            file.stickyText = script.text;
        }
        // For example, failNext(kWrite, 28) and an unacknowledged write leave 28 on the handle.
        // Further unacknowledged writes are dropped, the next flush answers 28 and clears it, and
        // the flush after that answers 0. Seeks, tells and reads in between work as usual.
        if (file.stickyCode != 0 && (op == kWrite || op == kFlush || op == kClose)) {
            if (!wantsReply) return nullptr;   // refused like the first
            int64_t code = file.stickyCode;
            std::string text = file.stickyText;
            file.stickyCode = 0;
            file.stickyText.clear();
            return done(code, text);
        }
    }
    if (script.fail) return done(script.code, script.text);

    if (op == kOpen) {
        std::string name = request.getstring(kReqFileName);
        std::string& file = files_[name];
        if (request.getint64(kReqFirstArgument) == 1) file.clear();
        // The first ordinary handle is 100, then 101. An open answered with 0 uses up no number
        // and enters nothing in open_, so requests on handle 0 get code 9, though the file itself
        // is made or emptied.
        uint64_t given = handleZeroNext_ ? 0 : nextHandle_++;
        handleZeroNext_ = false;
        if (given) open_[given] = OpenFile{name, 0};
        reply->setint64(kRespValue, int64_t(given));
        return done(0, "");
    }
    auto it = open;
    // An unacknowledged write ends here without a trace: there is no handle to keep its error.
    if (it == open_.end()) return done(9, "no such handle");
    OpenFile& opened = it->second;
    std::string& file = files_[opened.name];
    switch (op) {
    case kClose:
        // Leaves `opened` dangling, so nothing after the switch may use it.
        open_.erase(it);
        break;
    case kFlush:
        break;
    // Origins other than 1 and 2 count from the start. With size 10 and position 4, offset -3
    // leads to 1 from origin 1 and to 7 from origin 2. A target past the end is accepted; a
    // negative one leaves the position alone.
    case kSeek: {
        int64_t base = 0;
        int origin = int(request.getint64(kReqSeekOrigin));
        if (origin == 1) base = int64_t(opened.position);
        if (origin == 2) base = int64_t(file.size());
        int64_t target = base + request.getint64(kReqSeekOffset);
        if (target < 0) return done(22, "seek before the start");
        opened.position = uint64_t(target);
        break;
    }
    case kTell:
        reply->setint64(kRespValue, int64_t(opened.position));
        break;
    case kSize:
        reply->setint64(kRespValue, int64_t(file.size()));
        break;
    case kWrite: {
        const std::string& data = request.getstring(kReqWriteData);
        // A write past the end fills the gap with zero bytes: size 3, position 5 and 2 bytes of
        // data give size 7, with bytes 3 and 4 zero. The resize must come first, as replace()
        // throws for a position past the size.
        if (file.size() < opened.position + data.size()) file.resize(opened.position + data.size());
        file.replace(opened.position, data.size(), data);
        opened.position += data.size();
        reply->setint64(kRespValue, int64_t(data.size()));
        break;
    }
    case kRead: {
        uint64_t asked = uint64_t(std::max<int64_t>(0, request.getint64(kReqReadLength)));
        // With size 10 and position 8, a read of 5 finds 2 left, returns 2 bytes and moves to 10;
        // the next read returns none. The start is capped at the size because substr() throws
        // beyond it.
        uint64_t left = opened.position < file.size() ? file.size() - opened.position : 0;
        std::string data = file.substr(opened.position < file.size() ? opened.position : file.size(), std::min(asked, left));
        opened.position += data.size();
        reply->setint64(kRespValue, int64_t(data.size() + (damageNextRead_ ? 1 : 0)));
        damageNextRead_ = false;
        reply->setstring(kRespReadData, data);
        break;
    }
    default:
        return done(22, "unknown operation");
    }
    return done(0, "");
}

} // namespace sim
