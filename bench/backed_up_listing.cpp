// The backed-up-items listing: 1,000,000 items (1,000 responses of 1,000 items) through the
// listing callback, which formats each line and writes it with one write, beside fwrite of
// the same lines through a 64 KiB stdio buffer in the same run. Reported as lines/s and the
// ratio callback / fwrite (time).
#include "log/RyLogBackend.h"
#include "remoteIndexOps/BackedUpItemsListing.h"
#include "support/RatioMain.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kResponses = 1000;
constexpr int kItemsPerResponse = 1000;
const char* const kTokens = "full_file_name,file_size,mod_time,arch_file_id,arch_file_offs,arch_group_id,symlink";

const std::string& folder() {
    // Created once on first use and shared by both benchmarks. The template is a writable array
    // because mkdtemp replaces the X characters in place.
    static const std::string dir = [] {
        char tmpl[] = "/tmp/idxbench-listing.XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

databrowse::BrowseResponse& response() {
    static databrowse::BrowseResponse r = [] {
        databrowse::BrowseResponse out;
        out.setint64(1, 0);
        auto* items = out.getobject<databrowse::BrowseResult>(9)->getlist<databrowse::BrowseData>(6);
        for (int i = 0; i < kItemsPerResponse; ++i) {
            databrowse::BrowseData item;
            item.setstring(13, "/data/projects/indexing/src/file_" + std::to_string(i) + ".cpp");
            item.setint64(3, 1234 + i);
            item.setint64(2, 1700000000 + i);
            auto* archive = item.getobject<databrowse::ItemArchiveData>(21);
            // Ids cycle through 7 to 10 (item 5 gets 8) and must stay within the ids that
            // archiveFiles() supplies.
            archive->setint64(12, 7 + i % 4);
            archive->setint64(13, int64_t(i) * 4096);
            items->push_back(std::move(item));
        }
        return out;
    }();
    return r;
}

std::vector<GetArchFileListForJobRetCC_t> archiveFiles() {
    std::vector<GetArchFileListForJobRetCC_t> records(4);
    for (int i = 0; i < 4; ++i) {
        // Gives ids 7, 8, 9 and 10, one for each value the items use.
        records[i].aFileId = 7 + i;
        records[i].archGroupId = 3;
    }
    return records;
}

void BM_ListingCallback(benchmark::State& state) {
    TDebuggable log;
    std::string path = folder() + "/callback.txt";
    for (auto _ : state) {
        TBrowseCallback_apiGetBackedUpItemsByJobV2 callback(&log, 2, path, kTokens, 0);
        callback.setArchiveFiles(archiveFiles());
        for (int r = 0; r < kResponses; ++r)
            if (!callback.processResp(&response())) {
                state.SkipWithError("write failed");
                return;
            }
        // Closing is part of the timed iteration, as fclose is on the other side.
        callback.Close();
    }
    ::unlink(path.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()) * kResponses * kItemsPerResponse);
}

void BM_FwriteSameLines(benchmark::State& state) {
    TDebuggable log;
    std::string path = folder() + "/fwrite.txt";
    std::string lines;
    {
        // The lines come from the callback's own formatter, so both sides write the same text.
        // Formatting happens before the timed loop, which leaves only buffered writing to measure
        // there. The block ends the formatter's life before fopen truncates the same path.
        TBrowseCallback_apiGetBackedUpItemsByJobV2 formatter(&log, 2, path, kTokens, 0);
        formatter.setArchiveFiles(archiveFiles());
        for (auto& item : *response().getobject<databrowse::BrowseResult>(9)->getlist<databrowse::BrowseData>(6))
            lines += formatter.formatLine(item);
    }
    // Declared outside the loop because stdio uses this memory until fclose; it must outlive every
    // stream it is given to.
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        FILE* out = std::fopen(path.c_str(), "w");
        // Has to come before the first write on the stream.
        std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
        for (int r = 0; r < kResponses; ++r) std::fwrite(lines.data(), 1, lines.size(), out);
        std::fclose(out);
    }
    ::unlink(path.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()) * kResponses * kItemsPerResponse);
}

// The iteration count and real-time setting become part of the reported name, so a change here
// also needs the matching strings in main changed.
BENCHMARK(BM_ListingCallback)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FwriteSameLines)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

// The final rmdir removes only an empty folder, which is why each benchmark unlinks its own output
// file first.
int main(int argc, char** argv) {
    rylog::setLevel(-1);
    int rc = idxbench::runWithRatios(argc, argv,
                                     {{"listing callback / fwrite of the same lines",
                                       "BM_ListingCallback/iterations:3/real_time",
                                       "BM_FwriteSameLines/iterations:3/real_time"}});
    ::rmdir(folder().c_str());
    return rc;
}
