// Listing lines from arbitrary browse responses and token lists: no crash, and every record
// of the default form that a quote-aware reader reads back has one column per token.
// Input: the token list up to the first newline, then the response's XML text.
#include "log/RyLogBackend.h"
#include "remoteIndexOps/BackedUpItemsListing.h"
#include "sim/ListingReader.h"
#include "xml/databrowse.h"

#include "ScratchFolder.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const std::string& outputPath() {
    static std::string path = [] {
        char tmpl[] = "/tmp/idxfuzz-listing.XXXXXX";
        static std::string dir = mkdtemp(tmpl);
        std::atexit([] {
            ::unlink((dir + "/list.txt").c_str());
            ::rmdir(dir.c_str());
        });
        return dir + "/list.txt";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        databrowse::RegisterSubsystem();
        rylog::setLevel(-1);
        return true;
    }();
    (void)ready;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    std::string tokens = input.substr(0, newline);
    std::string xml = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    databrowse::BrowseResponse response;
    if (response.unserialize(xml) != 0) return 0;
    TDebuggable log;
    size_t columns = 0;
    {
        TBrowseCallback_apiGetBackedUpItemsByJobV2 callback(&log, 2, outputPath(), tokens, 0);
        columns = callback.tokens().size();
        callback.processResp(&response);
    }
    std::string text = fuzzscratch::readFile(outputPath());
    size_t at = 0;
    while (at < text.size()) {
        if (sim::readRecord(text, at).size() != columns) std::abort();
    }
    return 0;
}
