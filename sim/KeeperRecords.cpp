/*
 * Turns what a backup sends into the keeper's stored forms. A record is copied field by field, and
 * its metadata values are gathered and packed into one buffer; both packing entry points share one
 * template, so they differ only in how they take their lists. Directory-change text is parsed by
 * state that lasts between messages: feeding collects folders, taking hands over the finished
 * ones.
 */
#include "sim/KeeperRecords.h"

#include "base/HugePages.h"
#include "daverudifc/IndexMetaDataHelper.h"
#include "sim/PeerSession.h"

#include <cstring>

namespace sim {

namespace {

template <class Type>
std::string packValues(const Type* types, const std::string* values, size_t count, const std::string& path) {
    if (count == 0) return std::string();
    IndexMetaDataHelper helper;
    size_t total = 0;
    // Sized before packing, since the buffer does not grow in the loop: values of 3 and 5 bytes
    // give 32 + 34 = 66.
    for (size_t i = 0; i < count; ++i) total += 28 + values[i].size() + 1;
    std::string buffer;
    rymem::resize(buffer, total);
    for (size_t i = 0; i < count; ++i) {
        unsigned int needed = 0;
        int rc = helper.fillBuffer(unsigned(types[i]), const_cast<char*>(values[i].c_str()), &buffer[0],
                                   unsigned(total), needed, i + 1 < count ? 1 : 0);
        if (rc != 0) throw ScriptError("keeper cannot pack the metadata of " + path);
    }
    return buffer;
}

} // namespace

std::string packMetadata(const std::vector<uint64_t>& types, const std::vector<std::string>& values,
                         const std::string& path) {
    // Lists of unequal length give the same empty result as no values, without an exception.
    if (types.size() != values.size()) return std::string();
    return packValues(types.data(), values.data(), types.size(), path);
}

std::string packMetadata(const int64_t* types, const std::string* values, size_t count, const std::string& path) {
    return packValues(types, values, count, path);
}

KeptEntry entryOfRecord(const FSIUpdateIndexItem10& r) {
    KeptEntry e;
    e.path = r.path ? r.path : "";
    e.link = r.link ? r.link : "";
    e.directory = r.isDirectory != 0;
    e.symlink = r.isSymlink != 0;
    copyEntryNumbers(r, e);
    std::vector<uint64_t> types;
    std::vector<std::string> values;
    for (uint32_t i = 0; r.metaData && i < r.metaDataCount; ++i) {
        const FSIMetaData& m = r.metaData[i];
        types.push_back(m.typeId);
        // The value needs no terminator: reading stops at the first NUL or at valueLength,
        // whichever comes first.
        values.emplace_back(m.value ? std::string(m.value, strnlen(m.value, m.valueLength)) : std::string());
    }
    e.metadata = packMetadata(types, values, e.path);
    return e;
}

void DirChangeLines::feed(const char* text, size_t length) {
    for (size_t at = 0; at < length;) {
        const char* end = static_cast<const char*>(memchr(text + at, '\n', length - at));
        const size_t stop = end ? size_t(end - text) : length;
        std::string line(text + at, stop - at);
        // Steps past the newline; for a last line without one this exceeds length and ends the
        // loop.
        at = stop + 1;
        if (line.empty()) continue;
        if (line[0] == '\t') {
            if (!open_) continue; // a child line before any folder line names no folder
            const std::string child = keeperpath::collapse(line.substr(1));
            current_.second.push_back(child.find(keeperpath::delimiterOf(current_.first)) == std::string::npos
                                          ? child
                                          : keeperpath::nameOf(child));
        } else {
            if (open_) done_.push_back(std::move(current_));
            current_ = Listing(keeperpath::collapse(line), {});
            open_ = true;
        }
    }
}

std::vector<DirChangeLines::Listing> DirChangeLines::take(bool bracketEnded) {
    // Until the bracket ends, the last folder stays open because a later message may add children.
    // After "/a\n\tx\n/b\n", take(false) returns /a with x, and take(true) then returns /b with no
    // children.
    if (bracketEnded && open_) {
        done_.push_back(std::move(current_));
        current_ = Listing();
        open_ = false;
    }
    std::vector<Listing> out;
    out.swap(done_);
    return out;
}

} // namespace sim
