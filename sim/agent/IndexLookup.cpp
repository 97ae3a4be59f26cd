/*
 * Checks that the index gives back the place of backed-up files as the stream recorded it.
 * pickFiles draws a sample of the sent files; lookUp asks for the paths in one session, gathers
 * the answered batches into one list and compares it with the entries position by position. The
 * first mismatch ends the check, and `found` then counts the entries that matched before it.
 */
#include "sim/agent/IndexLookup.h"

#include "remoteIndexOps/FetchIndexInfo.h"

#include <unordered_map>

namespace sim {

namespace {

class Batches : public FetchIndexInfoSendRes {
public:
    int function(FetchIndexInfoResp* batch) override {
        ++count;
        // Kept in the order of arrival, which lookUp relies on when it pairs answer i with entry
        // i. The items are moved out of the batch.
        for (FInfoRespItem& item : batch->items) items.push_back(std::move(item));
        return 0;
    }
    size_t count = 0;
    std::vector<FInfoRespItem> items;
};

} // namespace

std::vector<SentEntry> pickFiles(const std::vector<SentEntry>& sent, const WalkResult& walked, size_t count) {
    std::unordered_map<std::string, EntryType> types(walked.entries.size());
    for (const WalkedEntry& e : walked.entries) types[e.path] = e.type;
    std::vector<SentEntry> files;
    for (const SentEntry& s : sent)
        if (auto t = types.find(s.path); t != types.end() && t->second == EntryType::File) files.push_back(s);
    if (files.size() <= count) return files;
    std::vector<SentEntry> picked;
    // Whole-number steps over the list: 10 files and a count of 4 give the indexes 0, 2, 5 and 7.
    // As there are more files than `count` here, no index comes twice.
    for (size_t i = 0; i < count; ++i) picked.push_back(files[i * files.size() / count]);
    return picked;
}

LookupFigures lookUp(const DemoSite& site, const std::vector<SentEntry>& entries) {
    LookupFigures f;
    f.asked = entries.size();
    FetchIndexInfo session;
    if (session.initBySubclient(unsigned(DemoSite::kOrbGridId), unsigned(site.appId())) != 0) {
        f.difference = "the look-up session did not initialise";
        return f;
    }
    std::vector<std::string> paths;
    for (const SentEntry& e : entries) paths.push_back(e.path);
    Batches batches;
    if (session.lookup(paths, batches) != 0) {
        f.difference = "the look-up failed";
        return f;
    }
    f.batches = batches.count;
    // Has to be settled before the loop below, which indexes both lists with the same i.
    if (batches.items.size() != entries.size()) {
        f.difference = std::to_string(entries.size()) + " paths asked, " + std::to_string(batches.items.size()) +
                       " answered";
        return f;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const SentEntry& e = entries[i];
        const FInfoRespItem& got = batches.items[i];
        const std::string at = printable(e.path) + ": ";
        std::string what;
        if (got.path != e.path) what = "answered as " + printable(got.path);
        else if (!got.isValid) what = "not in the index";
        else if (got.archFileId != e.archiveFile)
            what = "in archive file " + std::to_string(got.archFileId) + ", sent in " + std::to_string(e.archiveFile);
        else if (got.offset != e.offset)
            what = "at offset " + std::to_string(got.offset) + ", sent at " + std::to_string(e.offset);
        else if (got.size != e.size) what = "size " + std::to_string(got.size) + ", sent " + std::to_string(e.size);
        if (!what.empty()) {
            f.difference = at + what;
            return f;
        }
        ++f.found;
    }
    return f;
}

} // namespace sim
