// The web-service document feed, measured in one run against the simulated web service on
// loopback (answering success to every post), with two ratios (ours / the alternative's time):
//  (a) the XML text of a request of 100 documents (15 keys each) through the message framework,
//      beside building and writing the same element tree with plain pugixml calls;
//  (b) the post of that request through the platform's HTTP call, beside a raw libcurl POST of
//      the same bytes to the same server (a new connection each, as both make one).
// Also documents per second through sendFileInfo and flush (batch size 100). Release build,
// one thread; the server runs on its own thread in the same process.
#include "SolrConnection.h"
#include "codecs/CurlWrapper.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "sim/HttpServer.h"
#include "site/ApplicationId.h"
#include "site/RYClient.h"
#include "site/RYOrbGrid.h"
#include "site/SubclientWebServer.h"
#include "support/RatioMain.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <pugixml.hpp>

#include <cstring>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

// The item counts of the benchmarks scale with this constant. BM_FeedDocuments writes the batch
// size setting as a literal 100 and the first ratio label in main names 100 documents, so a change
// here has to be repeated in both.
constexpr int kDocuments = 100;

// Keys and values in a fixed order. makeRequest and buildWithPugixml both walk the pairs front to
// back, so the two sides handle the same pairs in the same order.
struct Document {
    std::vector<std::pair<std::string, std::string>> pairs;
};

// Values depend only on the index, so repeated calls give equal documents and the benchmarks that
// use them carry the same content. Document 3, for example, has SIZEINKB 12288 (4096 * 3) and
// AFILEOFFSET 3145728 (1048576 * 3).
std::vector<Document> plainDocuments() {
    std::vector<Document> out;
    for (int i = 0; i < kDocuments; ++i) {
        const std::string path = "/data/projects/src/file_" + std::to_string(i) + ".dat";
        // The outer braces make the Document, the next its vector, the inner ones the pairs.
        // Adding the index to a 12-digit number keeps the last key's length constant: document 7
        // ends in 100000000007.
        out.push_back({{{"MODIFIEDTIME", std::to_string(1700000000 + i)},
                        {"SIZEINKB", std::to_string(4096LL * i)},
                        {"APPTYPE", "33"},
                        {"DATA_TYPE", "1"},
                        {"APPID", "31"},
                        {"ORBGRIDNO", "5"},
                        {"JOBID", "12"},
                        {"CLIENTID", "77"},
                        {"AFILEID", "7"},
                        {"AFILEOFFSET", std::to_string(1048576LL * i)},
                        {"CISTATE", "1"},
                        {"FAST_URL", path},
                        {"FILE_FOLDER", "/data/projects/src"},
                        {"FILE_NAME", "file_" + std::to_string(i) + ".dat"},
                        {"RY_TURBO_GUID", "5E0B7C2A-41F4-4D8B-9A1E-" + std::to_string(100000000000 + i)}}});
    }
    return out;
}

// The field numbers and constants set here are repeated by hand in buildWithPugixml. A change to
// one without the other makes ratio (a) compare different trees.
App::RYCentralIndexItemReq makeRequest(const std::vector<Document>& documents) {
    App::RYCentralIndexItemReq request;
    auto* items = request.getlist<App::RYCentralIndexItem>(1);
    for (const Document& document : documents) {
        App::RYCentralIndexItem& item = items->emplace_back();
        // Bound by reference to the list inside the item, so the pairs land in the request itself
        // and not in a copy.
        NameValueList& list = *item.getobject<App::NameValueMaps>(18)->getlist<App::NameValueMap>(1);
        for (const auto& pair : document.pairs) ry_set_name_value(pair.first.c_str(), pair.second.c_str(), list);
    }
    request.getobject<RyEntities::GenericEntity>(2)->setint64(11, 31);
    request.setint64(4, 1);
    request.setint64(5, 1);
    request.setstring(10, "12_7_1000");
    return request;
}

// Lowercase hexadecimal without a prefix, so 255 becomes "ff". A 32-bit tag needs at most eight
// digits and the terminator, which fits the buffer.
std::string tagText(uint32_t tag) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", tag);
    return text;
}

// pugixml may hand over the document in several pieces, so write appends instead of assigning.
struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Returns the new node so that calls can nest: the inner call makes the holder and the outer one
// adds the list below it.
pugi::xml_node object(pugi::xml_node parent, const char* element, int number, const std::string& tag) {
    pugi::xml_node node = parent.append_child(element);
    node.append_attribute("n") = number;
    node.append_attribute("tag") = tag.c_str();
    return node;
}

// pugixml copies the value into the document, so the caller's string need not outlive the call.
// Markup characters are escaped when the document is saved.
void text(pugi::xml_node parent, int number, const std::string& value) {
    pugi::xml_node node = parent.append_child("s");
    node.append_attribute("n") = number;
    node.text() = value.c_str();
}

void integer(pugi::xml_node parent, int number, long long value) {
    pugi::xml_node node = parent.append_child("i");
    node.append_attribute("n") = number;
    node.text() = value;
}

// The same element tree as the framework writes for the request, with pugixml's DOM.
std::string buildWithPugixml(const std::vector<Document>& documents) {
    // Formatted once, on the first call, and reused by later iterations. The root's own tag is
    // formatted on every call.
    static const std::string itemTag = tagText(App::RYCentralIndexItem::Tag), mapsTag = tagText(App::NameValueMaps::Tag),
                             pairTag = tagText(App::NameValueMap::Tag),
                             entityTag = tagText(RyEntities::GenericEntity::Tag);
    pugi::xml_document doc;
    pugi::xml_node msg = doc.append_child("msg");
    msg.append_attribute("tag") = tagText(App::RYCentralIndexItemReq::Tag).c_str();
    msg.append_attribute("name") = "App::RYCentralIndexItemReq";
    pugi::xml_node list = object(msg, "lo", 1, itemTag);
    for (const Document& document : documents) {
        pugi::xml_node e = list.append_child("e");
        // Mirrors makeRequest: field 18 of the item holds an object whose field 1 is the list of
        // pairs.
        pugi::xml_node pairs = object(object(e, "o", 18, mapsTag), "lo", 1, pairTag);
        for (const auto& pair : document.pairs) {
            pugi::xml_node p = pairs.append_child("e");
            // Name in field 1, value in field 5: the pair APPTYPE, 33 becomes two "s" elements
            // with n 1 and 5.
            text(p, 1, pair.first);
            text(p, 5, pair.second);
        }
    }
    // Elements are saved in the order they are appended, so these follow the list of field 1 in
    // ascending field number.
    integer(object(msg, "o", 2, entityTag), 11, 31);
    integer(msg, 4, 1);
    integer(msg, 5, 1);
    text(msg, 10, "12_7_1000");
    StringWriter writer;
    // Raw format leaves out indentation and line breaks, and the second flag the XML declaration.
    // Either would add bytes and work to this side.
    doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
    return writer.out;
}

// Started on first use and never deleted, so it serves until the process ends. The benchmarks call
// this ahead of their timed loops, which keeps the start-up out of the measurement.
sim::HttpServer& server() {
    static sim::HttpServer* live = [] {
        auto* s = new sim::HttpServer();
        App::GenericResp reply;
        reply.setint64(1, 0);
        std::string text;
        reply.serialize(text);
        s->setDefault({200, text, false});
        return s;
    }();
    return *live;
}

// libcurl may call this several times per response. It must return the full byte count, since any
// other value makes the transfer fail with a write error.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The request is filled before the loop, so only serialize is timed, into the same string each
// round.
void BM_SerializeRequest(benchmark::State& state) {
    App::RYCentralIndexItemReq request = makeRequest(plainDocuments());
    std::string body;
    for (auto _ : state) {
        request.serialize(body);
        benchmark::DoNotOptimize(body.data());
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

// The documents are made beforehand, but the DOM is built, saved and destroyed in each iteration.
void BM_SerializePugixml(benchmark::State& state) {
    const std::vector<Document> documents = plainDocuments();
    for (auto _ : state) benchmark::DoNotOptimize(buildWithPugixml(documents));
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

void BM_PostOurs(benchmark::State& state) {
    std::string body;
    makeRequest(plainDocuments()).serialize(body);
    const std::string url = server().url() + "rywebservice.svc/submittransaction";
    for (auto _ : state) {
        std::string response;
        int code = 0;
        if (GetCurlResponse5(url, body, "", response, code) != 0) state.SkipWithError("post failed");
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

void BM_PostRawCurl(benchmark::State& state) {
    std::string body;
    makeRequest(plainDocuments()).serialize(body);
    const std::string url = server().url() + "rywebservice.svc/submittransaction";
    // Done here because curl_easy_init would otherwise run the global set-up inside the first
    // timed iteration.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (auto _ : state) {
        std::string response;
        // Kept connections belong to the handle, so a new handle per iteration means a new
        // connection per post.
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/xml; charset=utf-8");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // libcurl keeps only the pointer, so body must stay unchanged until the transfer ends. The
        // explicit size below spares it from measuring the text.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("post failed");
        // The handle refers to this list during the transfer, so it can be freed only after
        // curl_easy_perform.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

// Whole entries through the feed: 100 headers with a path record each, then a flush.
void BM_FeedDocuments(benchmark::State& state) {
    rylog::setFileOutput(false);
    // The site entries use the same domain 2 and subclient 31 that initialize receives, and
    // "benchclient" links the subclient to its client record. The numbers 5 and 77 also appear as
    // ORBGRIDNO and CLIENTID in plainDocuments.
    rysite::OrbGridTable::instance().put(2, 5);
    rysite::ApplicationTable::instance().put(2, 31, {"benchclient", "FileSystem", "", "b", "s"});
    rysite::ClientTable::instance().put("benchclient", {77});
    rysite::SubclientWebServerTable::instance().put({2, 31}, server().url());
    ryconfig::Store::instance().set("SpoolNode", "nDSBackupBatchSize", 100LL);
    SolrConnection feed;
    // SkipWithError does not leave the function: the set-up below still runs, but the timed loop
    // is not entered.
    if (feed.initialize(2, 31, 33, 1, 12, "") != 0) state.SkipWithError("initialize failed");
    ArchiveFileId_t afile;
    afile.aFileNumber = 7;
    feed.sendAfileInfo(&afile, true);
    ZBFileHeader header;
    header.magic = kZBFileHeaderMagic;
    header.mode = 0x81A4;
    header.size = 4096;
    header.mtime = 1700000000;
    IndexMetaDataHelper codec;
    for (auto _ : state) {
        for (int i = 0; i < kDocuments; ++i) {
            // One header is reused and only its name changes. The buffer is also what
            // sendMetaDataInfo receives, and it is rewritten only after clearMetaDataInfo has
            // ended the previous entry.
            std::snprintf(header.name, sizeof header.name, "/data/projects/src/file_%d.dat", i);
            IndexMetaDataStruct record;
            codec.fillMetaDataStruct(0x3885F29C, header.name, record);
            feed.sendMetaDataInfo(record, header.name);
            if (feed.sendFileInfo(&header, 4096ULL * i, nullptr, 0) != 0) state.SkipWithError("send failed");
            feed.clearMetaDataInfo();
        }
        // Inside the timed loop, so that every iteration pays for flushing its own entries.
        if (feed.flush() != 0) state.SkipWithError("flush failed");
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

// These are registered without arguments or a minimum time, which would add suffixes to the
// reported names, as in "BM_Replay/min_time:2.000". The names given to runWithRatios would then
// have to change too; Unit leaves them alone.
BENCHMARK(BM_SerializeRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerializePugixml)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostRawCurl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FeedDocuments)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // Keep freed memory in the process, so that neither side measures the page faults of memory
    // handed back to the kernel after every document.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    // Each row gives a label, our benchmark and the one it is divided by. BM_FeedDocuments has no
    // counterpart, so it appears in no ratio.
    return idxbench::runWithRatios(
        argc, argv,
        {{"(a) 100-document request: framework / pugixml", "BM_SerializeRequest", "BM_SerializePugixml"},
         {"(b) post of the request: ours / raw libcurl", "BM_PostOurs", "BM_PostRawCurl"}});
}
