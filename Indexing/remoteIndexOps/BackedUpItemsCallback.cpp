// The listing callback: one line per browsed item, written whole.
#include "remoteIndexOps/BackedUpItemsListing.h"

#include "remoteIndexOps/BrowseErrorAnswer.h"

#include <fcntl.h>

#include <cstring>
#include <sstream>

namespace {

// Tokens that cannot be served still fill their column with one of these two texts, so the columns
// after them keep their positions.
const char* const kNotSupported = "Not supported token name";
const char* const kUnknown = "Unknown token name";
// A threshold, not a cap: it is tested after a line has been added. With 65,000 bytes collected
// nothing is written yet; a further line of 700 bytes makes 65,700, which is over 65,536, and all
// of it goes out in one write.
constexpr size_t kChunkBytes = 64 * 1024;

void appendNumber(std::string& line, uint64_t value) { line += std::to_string(value); }

// Values the item holds as signed 32-bit numbers print as their sign-widened 64-bit pattern.
uint64_t widened(int64_t stored) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(stored))); }

} // namespace

// The ".." test matches anywhere in the name, so "job..1.txt" is refused as well as "..".
bool isSafeListingFileName(const std::string& fileName) {
    return !fileName.empty() && fileName.find('/') == std::string::npos && fileName.find("..") == std::string::npos;
}

std::vector<std::string> splitListingTokens(const std::string& tokenList) {
    std::vector<std::string> tokens;
    std::istringstream stream(tokenList);
    std::string piece;
    // Read as a stream: "" gives one empty token, and a trailing "," one more.
    do {
        piece.clear();
        std::getline(stream, piece, ',');
        // For "a,b," the first two reads stop at a comma and give "a" and "b"; the third meets the
        // end of the text, gives "" and sets eof, which ends the loop with three tokens.
        tokens.push_back(piece);
    } while (!stream.eof());
    return tokens;
}

TBrowseCallback_apiGetBackedUpItemsByJobV2::TBrowseCallback_apiGetBackedUpItemsByJobV2(
    TDebuggable* sink, unsigned long long orbGridId, std::string outputPath, std::string tokenList,
    unsigned long long options)
    : sink_(sink), orbGridId_(orbGridId), outputPath_(std::move(outputPath)), tokens_(splitListingTokens(tokenList)),
      options_(options) {
    // One kind per token at the same index, worked out once here so that formatLine compares no
    // strings per item.
    for (const std::string& token : tokens_) kinds_.push_back(kindOf(token));
    if (COzPath::Exists(outputPath_)) COzUTFOSAPI::remove(outputPath_);
}

TBrowseCallback_apiGetBackedUpItemsByJobV2::~TBrowseCallback_apiGetBackedUpItemsByJobV2() {
    // Covers callers that leave early without closing. An error from this close is dropped, so
    // whoever needs it has to call Close first.
    if (open_) Close();
}

COzError TBrowseCallback_apiGetBackedUpItemsByJobV2::Open() {
    // Must stay a no-op while the file is open: flush calls Open before every chunk, and O_TRUNC
    // would wipe the lines already written. After a Close, another Open does start the file
    // afresh.
    if (open_) return COzError::Success();
    // Truncated, and never through a link planted at the path.
    COzError err = file_.Open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!err.IsError()) open_ = true;
    return err;
}

COzError TBrowseCallback_apiGetBackedUpItemsByJobV2::Close() {
    if (!open_) return COzError::Success();
    // Cleared before the close, so a close that fails is not tried a second time by the
    // destructor.
    open_ = false;
    return file_.Close();
}

void TBrowseCallback_apiGetBackedUpItemsByJobV2::EscapeCharacter(std::string& text, char c) {
    // After the insertion the character itself sits at at + 1, so the search goes on from at + 2;
    // starting one earlier would find the same character forever. In a"b the quote is at 1, the
    // text becomes a\"b and the search resumes at 3.
    for (size_t at = text.find(c); at != std::string::npos; at = text.find(c, at + 2)) text.insert(at, 1, '\\');
}

void TBrowseCallback_apiGetBackedUpItemsByJobV2::appendText(std::string& line, std::string text) const {
    if (!(options_ & kListingNoEscape)) {
        // Backslashes have to be doubled first. In the other order a quote would become \" and the
        // second pass would double that new backslash, leaving the quote itself unescaped.
        EscapeCharacter(text, '\\');
        EscapeCharacter(text, '"');
    }
    if (options_ & kListingNoQuotes) {
        if (text.find_first_of(",\n") != std::string::npos && sink_)
            sink_->debug(1, "Value [%s] holds a delimiter; its unquoted line is ambiguous\n", text.c_str());
        line += text;
        return;
    }
    line += '"';
    line += text;
    line += '"';
}

// Searches the records given to setArchiveFiles; the first match wins, and the result is 0 when
// none matches or no records were set. The id is compared in its widened form, so a negative id
// matches only a record that holds the sign-extended 64-bit pattern.
uint64_t TBrowseCallback_apiGetBackedUpItemsByJobV2::archGroupOf(int32_t aFileId) const {
    uint64_t wanted = widened(aFileId);
    for (const auto& record : archiveFiles_)
        if (record.aFileId == wanted) return record.archGroupId;
    return 0;
}

TBrowseCallback_apiGetBackedUpItemsByJobV2::TokenKind
TBrowseCallback_apiGetBackedUpItemsByJobV2::kindOf(const std::string& token) {
    static const struct {
        const char* name;
        TokenKind kind;
    } names[] = {
        {"orbgrid_id", TokenKind::OrbGridId},       {"arch_group_id", TokenKind::ArchGroupId},
        {"arch_file_id", TokenKind::ArchFileId},    {"arch_file_offs", TokenKind::ArchFileOffset},
        {"file_size", TokenKind::FileSize},         {"full_file_name", TokenKind::FullFileName},
        {"symlink", TokenKind::Symlink},            {"node_number", TokenKind::NotSupported},
        {"parent_node", TokenKind::NotSupported},   {"basename", TokenKind::BaseName},
        {"mod_time", TokenKind::ModTime},           {"flags", TokenKind::Flags},
        {"isvalid", TokenKind::NotSupported},       {"tidewellAgent_file_type", TokenKind::FileType},
    };
    for (const auto& n : names)
        if (token == n.name) return n.kind;
    // A prefix test, 9 being the length of "metadata-". So "metadata-owner" is NotSupported, while
    // plain "metadata" is Unknown, as is an empty token.
    return token.compare(0, 9, "metadata-") == 0 ? TokenKind::NotSupported : TokenKind::Unknown;
}

std::string TBrowseCallback_apiGetBackedUpItemsByJobV2::formatLine(const databrowse::BrowseData& item) const {
    // Absent objects read as empty ones, without adding them to the item.
    static const databrowse::ItemFlags noFlags;
    static const databrowse::ItemArchiveData noArchive;
    const KZMessageBase* flags = item.findobject(1);
    const KZMessageBase* archive = item.findobject(21);
    if (!flags) flags = &noFlags;
    if (!archive) archive = &noArchive;
    std::string line;
    // Every token adds exactly one column, so all lines of a listing have the same number of
    // separators outside the texts.
    for (size_t i = 0; i < kinds_.size(); ++i) {
        if (i) line += ',';
        switch (kinds_[i]) {
        case TokenKind::OrbGridId: appendNumber(line, orbGridId_); break;
        case TokenKind::ArchGroupId: appendNumber(line, archGroupOf(static_cast<int32_t>(archive->getint64(12)))); break;
        // A stored 4294967295 is cut to the 32-bit value -1 and prints as 18446744073709551615.
        // The arch_group_id column narrows the same field in the same way, so both columns speak
        // of the same file.
        case TokenKind::ArchFileId: appendNumber(line, widened(archive->getint64(12))); break;
        case TokenKind::ArchFileOffset: appendNumber(line, static_cast<uint64_t>(archive->getint64(13))); break;
        case TokenKind::FileSize: appendNumber(line, static_cast<uint64_t>(item.getint64(3))); break;
        case TokenKind::FullFileName: appendText(line, item.getstring(13)); break;
        // Without the flag in field 6 the column is an empty text: "" when quoting is on, nothing
        // between the commas when it is off.
        case TokenKind::Symlink: appendText(line, flags->getint64(6) != 0 ? item.getstring(9) : std::string()); break;
        case TokenKind::BaseName: appendText(line, item.getstring(5)); break;
        case TokenKind::ModTime: appendNumber(line, widened(item.getint64(2))); break;
        case TokenKind::Flags: appendNumber(line, static_cast<uint64_t>(archive->getint64(15))); break;
        case TokenKind::FileType: appendText(line, "STUB_FILE"); break;
        case TokenKind::NotSupported: appendText(line, kNotSupported); break;
        case TokenKind::Unknown: appendText(line, kUnknown); break;
        }
    }
    line += '\n';
    return line;
}

COzError TBrowseCallback_apiGetBackedUpItemsByJobV2::writeItem(databrowse::BrowseData& item) {
    if (!open_) {
        COzError err = Open();
        if (err.IsError()) return err;
    }
    std::string line = formatLine(item);
    uint64_t done = 0;
    return file_.Write(line.data(), line.size(), &done);
}

// False means a null message, one of another class, an error answer, or at least one item that
// could not be written. A response without results or without a data list is logged and still
// answered with true. The sink must not be null here, as it is used without a check.
bool TBrowseCallback_apiGetBackedUpItemsByJobV2::processResp(KZMessageBase* message) {
    if (!message) {
        sink_->debug(1, "Unknown message [%s] received\n", "(null)");
        return false;
    }
    if (message->getTagID() != databrowse::BrowseResponse::Tag) {
        sink_->debug(1, "Unknown message [%s] received in Browse callback\n", message->getTagName());
        return false;
    }
    // An index that answered an error has not listed the job: the browse fails.
    int64_t errorCode = 0;
    if (idxbrowse::isErrorAnswer(*message, errorCode)) {
        sink_->debug(1, "Index server answered the browse with error [%lld]\n", static_cast<long long>(errorCode));
        return false;
    }
    bool answer = true;
    databrowse::BrowseResult* result = message->isset(9) ? message->getobject<databrowse::BrowseResult>(9) : nullptr;
    if (!result) {
        sink_->debug(1, "No browse results ret in Browse callback\n");
        return answer;
    }
    std::vector<databrowse::BrowseData>* items = result->isset(6) ? result->getlist<databrowse::BrowseData>(6) : nullptr;
    if (!items) {
        sink_->debug(1, "No data results set in Browse response callback\n");
        return answer;
    }
    // Whole lines of the response go out together, in chunks of about 64 KiB: one write per
    // line costs a system call per item, many times the formatting itself.
    size_t written = 0;
    std::string chunk;
    // Points into the response's own list, which is not changed during this call. The pointers
    // serve to count the items of a chunk and to name them if its write fails.
    std::vector<databrowse::BrowseData*> inChunk;
    // A chunk succeeds or fails as a whole: on an error each item in it is logged and the answer
    // turns false, but later chunks are still tried. Opening here rather than earlier means that a
    // response with an empty list does not create the file.
    auto flush = [&]() {
        COzError err = Open();
        uint64_t done = 0;
        if (!err.IsError() && !chunk.empty()) err = file_.Write(chunk.data(), chunk.size(), &done);
        for (databrowse::BrowseData* item : inChunk) {
            if (!err.IsError()) {
                ++written;
                continue;
            }
            sink_->debug(1, "Unable to process item [%s] with error [%s]. Skip it\n", item->getstring(13).c_str(),
                         err.AsString().c_str());
            answer = false;
        }
        // Emptied after a failure as well, so failed lines are not sent again with the next chunk.
        chunk.clear();
        inChunk.clear();
    };
    for (databrowse::BrowseData& item : *items) {
        chunk += formatLine(item);
        inChunk.push_back(&item);
        if (chunk.size() >= kChunkBytes) flush();
    }
    // Writes the remainder that never reached the threshold; a short response is written entirely
    // here.
    if (!inChunk.empty()) flush();
    if (written != items->size())
        sink_->debug(1, "Browse callback successfully processed %zu items out of %zu items received.\n", written,
                     items->size());
    return answer;
}
