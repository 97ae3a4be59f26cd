// XML messages: writing and reading a browse response of 1,000 items through KZMessageBase,
// beside the same document built and read with plain pugixml calls. Reports messages per
// second for each and the ratio of the framework to pugixml.
#include "xml/KZMessages.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <malloc.h>
#include <map>
#include <string>
#include <vector>

namespace {

// Both sides read this one count, and BM_Parse_Pugixml checks its parsed list against it, so a
// change here resizes every benchmark alike.
constexpr int kItems = 1000;

// Fills the message through the framework's field numbers. plainItems() repeats the same values
// for the pugixml side, so a change to one has to be made in the other or the two sides stop doing
// equal work.
databrowse::BrowseResponse makeResponse() {
    databrowse::BrowseResponse response;
    response.setint64(1, 4);
    response.getobject<databrowse::BrowseSession>(6)->setstring(1, "session-1");
    auto* items = response.getobject<databrowse::BrowseResult>(9)->getlist<databrowse::BrowseData>(6);
    for (int i = 0; i < kItems; ++i) {
        databrowse::BrowseData& item = items->emplace_back();
        std::string name = "file_" + std::to_string(i) + ".dat";
        item.setstring(5, name);
        item.setstring(13, "/data/projects/src/" + name);
        item.setint64(2, 1700000000 + i);
        item.setint64(3, 4096LL * i);
        // Items 0, 10, 20 and so on get 1 and the others 0, which makes 100 of the 1,000 entries
        // directories.
        item.getobject<databrowse::ItemFlags>(1)->setint64(2, i % 10 == 0);
        auto* archive = item.getobject<databrowse::ItemArchiveData>(21);
        archive->setint64(12, 17);
        // The last item gets 1048576 * 999 = 1047527424, which still fits a 32-bit int. The LL
        // factor matters once kItems goes past 2048, where an int product would overflow.
        archive->setint64(13, 1048576LL * i);
        archive->getobject<IdxMetadata::IdxMetaData>(14)->setstring(40, "/data/projects/src/" + name);
    }
    return response;
}

// The same document, element for element, with pugixml's DOM.
void appendInt(pugi::xml_node parent, int number, long long value) {
    pugi::xml_node node = parent.append_child("i");
    node.append_attribute("n") = number;
    // Assigning through text() creates the text child of the still empty node, giving for example
    // <i n="1">4</i>.
    node.text() = value;
}

void appendText(pugi::xml_node parent, int number, const std::string& value) {
    pugi::xml_node node = parent.append_child("s");
    node.append_attribute("n") = number;
    node.text() = value.c_str();
}

// Returns the new node so that calls can be nested: the result of one becomes the parent of the
// next, one level deeper.
pugi::xml_node appendObject(pugi::xml_node parent, const char* element, int number, const char* tag) {
    pugi::xml_node node = parent.append_child(element);
    node.append_attribute("n") = number;
    node.append_attribute("tag") = tag;
    return node;
}

// A flat copy of the values of one list entry. The path is held twice because the document carries
// it twice, in field 13 and again in field 40 of the nested metadata.
struct Item {
    std::string name, path, metadataPath;
    long long modTime = 0, size = 0, directory = 0, archFile = 0, offset = 0;
};

std::vector<Item> plainItems() {
    std::vector<Item> items;
    for (int i = 0; i < kItems; ++i) {
        Item item;
        item.name = "file_" + std::to_string(i) + ".dat";
        item.path = "/data/projects/src/" + item.name;
        item.metadataPath = item.path;
        item.modTime = 1700000000 + i;
        item.size = 4096LL * i;
        item.directory = i % 10 == 0;
        item.archFile = 17;
        item.offset = 1048576LL * i;
        items.push_back(item);
    }
    return items;
}

// pugixml hands over its output in pieces as its own buffer fills, so write() has to append and
// not replace.
struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Builds the whole tree and then saves it, so the timing covers both steps. Field numbers and tags
// are written out by hand and have to follow those of the message classes.
std::string buildWithPugixml(const std::vector<Item>& items) {
    pugi::xml_document doc;
    pugi::xml_node msg = doc.append_child("msg");
    msg.append_attribute("tag") = "646bc10b";
    msg.append_attribute("name") = "databrowse::BrowseResponse";
    appendInt(msg, 1, 4);
    appendText(appendObject(msg, "o", 6, "644e148c"), 1, "session-1");
    // The list sits inside object 9, so the path down to an entry is msg, o 9, lo 6, e.
    // parseWithPugixml walks the same path.
    pugi::xml_node list = appendObject(appendObject(msg, "o", 9, "64fb1f67"), "lo", 6, "64fd9174");
    for (const Item& item : items) {
        pugi::xml_node e = list.append_child("e");
        // append_child keeps the order of the calls, so the fields are added here in rising
        // number: 1, 2, 3, 5, 13, 21.
        appendInt(appendObject(e, "o", 1, "64dd63aa"), 2, item.directory);
        appendInt(e, 2, item.modTime);
        appendInt(e, 3, item.size);
        appendText(e, 5, item.name);
        appendText(e, 13, item.path);
        pugi::xml_node archive = appendObject(e, "o", 21, "64d022b6");
        appendInt(archive, 12, item.archFile);
        appendInt(archive, 13, item.offset);
        appendText(appendObject(archive, "o", 14, "65f4850c"), 40, item.metadataPath);
    }
    StringWriter writer;
    // Raw format writes no indentation or line breaks, and the second flag leaves out the XML
    // declaration, so the text begins directly with the msg element.
    doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
    return writer.out;
}

// Scans the children in order and returns the first with that number, whatever its element name or
// tag. A child without the attribute reads as -1, which matches none of the numbers asked for
// here.
pugi::xml_node field(pugi::xml_node parent, int number) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.attribute("n").as_int(-1) == number) return child;
    // A null node is a valid argument for the next lookup: its children, text and numbers read as
    // empty or 0. Nested field() calls therefore need no check at each level.
    return pugi::xml_node();
}

std::vector<Item> parseWithPugixml(const std::string& text) {
    pugi::xml_document doc;
    // load_buffer parses a copy and leaves the caller's text intact for the next iteration. The
    // whitespace flag keeps a blank text when it is the only child of its element, so a value made
    // of spaces is not lost.
    if (!doc.load_buffer(text.data(), text.size(), pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata_single))
        return {};
    std::vector<Item> items;
    pugi::xml_node list = field(field(doc.child("msg"), 9), 6);
    for (pugi::xml_node e = list.first_child(); e; e = e.next_sibling()) {
        Item item;
        item.directory = field(field(e, 1), 2).text().as_llong();
        item.modTime = field(e, 2).text().as_llong();
        item.size = field(e, 3).text().as_llong();
        item.name = field(e, 5).text().get();
        item.path = field(e, 13).text().get();
        pugi::xml_node archive = field(e, 21);
        item.archFile = field(archive, 12).text().as_llong();
        item.offset = field(archive, 13).text().as_llong();
        item.metadataPath = field(field(archive, 14), 40).text().get();
        items.push_back(std::move(item));
    }
    return items;
}

// Each iteration handles one message, so the iteration count divided by the measured time is
// messages per second.
void rate(benchmark::State& state) {
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Serialize_KZMessage(benchmark::State& state) {
    databrowse::BrowseResponse response = makeResponse();
    std::string text;
    for (auto _ : state) {
        response.serialize(text, false);
        benchmark::DoNotOptimize(text.data());
    }
    rate(state);
}

void BM_Serialize_Pugixml(benchmark::State& state) {
    // The input is prepared before the loop, so only building and saving the document is timed.
    std::vector<Item> items = plainItems();
    for (auto _ : state) benchmark::DoNotOptimize(buildWithPugixml(items));
    rate(state);
}

void BM_Parse_KZMessage(benchmark::State& state) {
    std::string text;
    makeResponse().serialize(text, false);
    for (auto _ : state) {
        // A fresh object for each iteration keeps fields from an earlier parse out of this one;
        // its construction and destruction count towards the time, as those of the item vector do
        // on the pugixml side.
        databrowse::BrowseResponse response;
        if (response.unserialize(text) != 0) state.SkipWithError("unserialize failed");
        benchmark::DoNotOptimize(response);
    }
    rate(state);
}

void BM_Parse_Pugixml(benchmark::State& state) {
    std::string text;
    // The framework writes the input for this side too, so both parsers read text made the same
    // way.
    makeResponse().serialize(text, false);
    for (auto _ : state) {
        std::vector<Item> items = parseWithPugixml(text);
        // A failed load returns an empty vector and a missing list yields no entries, so this one
        // comparison catches both.
        if (items.size() != kItems) state.SkipWithError("pugixml parse failed");
        benchmark::DoNotOptimize(items);
    }
    rate(state);
}

BENCHMARK(BM_Serialize_KZMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Serialize_Pugixml)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_KZMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_Pugixml)->Unit(benchmark::kMicrosecond);

// Keeps the time per iteration of each benchmark for the ratios printed at the end: the median
// of its repetitions where there are several.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Runs without iterations have no time per iteration, and the division below would be
            // by zero.
            if (run.iterations <= 0) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Other aggregates, such as mean and standard deviation, are passed over. The median
            // gets its own key suffix so that it cannot overwrite a plain run of the same
            // function.
            if (run.run_type == Run::RT_Iteration || median)
                perIteration[run.run_name.function_name + (median ? "_median" : "")] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        // This reporter takes the place of the default one, so the base class has to be called for
        // the usual table to appear.
        ConsoleReporter::ReportRuns(runs);
    }
    // Prefers the median, falls back to a plain run when there was only one repetition, and gives
    // 0 for a benchmark that did not run.
    double time(const std::string& name) const {
        auto median = perIteration.find(name + "_median");
        if (median != perIteration.end()) return median->second;
        auto single = perIteration.find(name);
        return single == perIteration.end() ? 0 : single->second;
    }
    std::map<std::string, double> perIteration;
};

} // namespace

int main(int argc, char** argv) {
    // Keep freed memory in the process: otherwise both sides mostly measure the page faults of
    // memory handed back to the kernel after every document.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    // Short repetitions of the two sides in random order, compared by their medians, so that a
    // change of load on a shared machine falls on both; flags given on the command line win.
    std::vector<char*> args{argv[0]};
    // The flags are writable arrays because Initialize takes char pointers that are not const.
    char repetitions[] = "--benchmark_repetitions=9";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char minTime[] = "--benchmark_min_time=0.1";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    for (char* flag : {repetitions, interleaving, minTime, aggregatesOnly}) args.push_back(flag);
    // Flags are parsed in order and a later one replaces an earlier one, so the caller's go after
    // the defaults.
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The browse road parses every response it receives, hence the aim on reading.
    struct Row {
        const char* op;
        const char* aim;
    };
    for (const Row& row : {Row{"Serialize", ""}, Row{"Parse", "; aim: at most 1.20x"}}) {
        double ours = reporter.time(std::string("BM_") + row.op + "_KZMessage");
        double theirs = reporter.time(std::string("BM_") + row.op + "_Pugixml");
        // A filter on the command line can leave out either side; without both times there is no
        // ratio to print.
        if (ours <= 0 || theirs <= 0) continue;
        // The times are seconds per message, so 0.0012 against 0.0010 prints as 1.20x with 833 vs
        // 1000 messages/s. The aim is only printed: the exit code is 0 whatever the ratio.
        std::printf("%s, browse response of %d items: KZMessageBase takes %.2fx the time of plain pugixml "
                    "(%.0f vs %.0f messages/s%s)\n",
                    row.op, kItems, ours / theirs, 1.0 / ours, 1.0 / theirs, row.aim);
    }
    benchmark::Shutdown();
    return 0;
}
