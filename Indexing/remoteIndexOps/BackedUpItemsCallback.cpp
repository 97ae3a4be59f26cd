// The listing callback: one line per browsed item, written whole.
#include "remoteIndexOps/BackedUpItemsListing.h"

#include <fcntl.h>

#include <cstring>
#include <sstream>

namespace {

const char* const kNotSupported = "Not supported token name";
const char* const kUnknown = "Unknown token name";

void appendNumber(std::string& line, uint64_t value) { line += std::to_string(value); }

// Values the item holds as signed 32-bit numbers print as their sign-widened 64-bit pattern.
uint64_t widened(int64_t stored) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(stored))); }

} // namespace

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
        tokens.push_back(piece);
    } while (!stream.eof());
    return tokens;
}

TBrowseCallback_apiGetBackedUpItemsByJobV2::TBrowseCallback_apiGetBackedUpItemsByJobV2(
    TDebuggable* sink, unsigned long long orbGridId, std::string outputPath, std::string tokenList,
    unsigned long long options)
    : sink_(sink), orbGridId_(orbGridId), outputPath_(std::move(outputPath)), tokens_(splitListingTokens(tokenList)),
      options_(options) {
    if (COzPath::Exists(outputPath_)) COzUTFOSAPI::remove(outputPath_);
}

TBrowseCallback_apiGetBackedUpItemsByJobV2::~TBrowseCallback_apiGetBackedUpItemsByJobV2() {
    if (open_) Close();
}

COzError TBrowseCallback_apiGetBackedUpItemsByJobV2::Open() {
    if (open_) return COzError::Success();
    // Truncated, and never through a link planted at the path.
    COzError err = file_.Open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!err.IsError()) open_ = true;
    return err;
}

COzError TBrowseCallback_apiGetBackedUpItemsByJobV2::Close() {
    if (!open_) return COzError::Success();
    open_ = false;
    return file_.Close();
}

void TBrowseCallback_apiGetBackedUpItemsByJobV2::EscapeCharacter(std::string& text, char c) {
    for (size_t at = text.find(c); at != std::string::npos; at = text.find(c, at + 2)) text.insert(at, 1, '\\');
}

void TBrowseCallback_apiGetBackedUpItemsByJobV2::appendText(std::string& line, std::string text) const {
    if (!(options_ & kListingNoEscape)) {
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

uint64_t TBrowseCallback_apiGetBackedUpItemsByJobV2::archGroupOf(int32_t aFileId) const {
    uint64_t wanted = widened(aFileId);
    for (const auto& record : archiveFiles_)
        if (record.aFileId == wanted) return record.archGroupId;
    return 0;
}

std::string TBrowseCallback_apiGetBackedUpItemsByJobV2::formatLine(databrowse::BrowseData& item) const {
    databrowse::ItemFlags* flags = item.getobject<databrowse::ItemFlags>(1);
    databrowse::ItemArchiveData* archive = item.getobject<databrowse::ItemArchiveData>(21);
    std::string line;
    bool first = true;
    for (const std::string& token : tokens_) {
        if (!first) line += ',';
        first = false;
        if (token == "orbgrid_id") appendNumber(line, orbGridId_);
        else if (token == "arch_group_id") appendNumber(line, archGroupOf(static_cast<int32_t>(archive->getint64(12))));
        else if (token == "arch_file_id") appendNumber(line, widened(archive->getint64(12)));
        else if (token == "arch_file_offs") appendNumber(line, static_cast<uint64_t>(archive->getint64(13)));
        else if (token == "file_size") appendNumber(line, static_cast<uint64_t>(item.getint64(3)));
        else if (token == "full_file_name") appendText(line, item.getstring(13));
        else if (token == "symlink") appendText(line, flags->getint64(6) != 0 ? item.getstring(9) : std::string());
        else if (token == "basename") appendText(line, item.getstring(5));
        else if (token == "mod_time") appendNumber(line, widened(item.getint64(2)));
        else if (token == "flags") appendNumber(line, static_cast<uint64_t>(archive->getint64(15)));
        else if (token == "tidewellAgent_file_type") appendText(line, "STUB_FILE");
        else if (token == "node_number" || token == "parent_node" || token == "isvalid" ||
                 token.compare(0, 9, "metadata-") == 0)
            appendText(line, kNotSupported);
        else appendText(line, kUnknown);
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

bool TBrowseCallback_apiGetBackedUpItemsByJobV2::processResp(KZMessageBase* message) {
    if (!message) {
        sink_->debug(1, "Unknown message [%s] received\n", "(null)");
        return false;
    }
    if (message->getTagID() != databrowse::BrowseResponse::Tag) {
        sink_->debug(1, "Unknown message [%s] received in Browse callback\n", message->getTagName());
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
    size_t written = 0;
    for (databrowse::BrowseData& item : *items) {
        COzError err = writeItem(item);
        if (err.IsError()) {
            sink_->debug(1, "Unable to process item [%s] with error [%s]. Skip it\n", item.getstring(13).c_str(),
                         err.AsString().c_str());
            answer = false;
            continue;
        }
        ++written;
    }
    if (written != items->size())
        sink_->debug(1, "Browse callback successfully processed %zu items out of %zu items received.\n", written,
                     items->size());
    return answer;
}
