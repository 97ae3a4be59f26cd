// idxdemo: the road of a backup's index and back, on a real folder. It backs the folder up
// through the update-index client to a simulated media server that keeps the index in its
// tables (job metadata included), looks files up by path, browses every folder back through
// the browse client, reads the job metadata back, and compares every folder's listing with the
// folder as the backup's walk saw it. It ends with "N folders, M entries: the same", or with the first difference
// and exit code 1.
//
//   idxdemo [--tree DIR] [--index-version N]
//     DIR: the folder to back up (default /usr/share/doc)
//     N:   the subclient's index version, 1 (the binary road) or 2 (the logging road, default)
#include "Progress.h"

#include "icommon/PathHelpers.h"
#include "sim/agent/BackupStream.h"
#include "sim/agent/DemoSite.h"
#include "sim/agent/IndexBrowse.h"
#include "sim/agent/IndexLookup.h"
#include "sim/agent/JobSummary.h"
#include "sim/agent/TreeCompare.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr long long kJobId = 1;
constexpr size_t kLookups = 100;

double perSecond(double count, double seconds) { return seconds > 0 ? count / seconds : 0.0; }
double megabytes(uint64_t bytes) { return double(bytes) / 1e6; }

int differs(const std::string& what) {
    std::printf("DIFFERENT: %s\n", what.c_str());
    return 1;
}

// The entries an index can hold: paths longer than an entry header carries are left out.
size_t dropTooLong(sim::WalkResult& walked) {
    size_t before = walked.entries.size();
    std::vector<sim::WalkedEntry> kept;
    for (auto& e : walked.entries)
        if (e.path.size() <= sim::longestIndexablePath()) kept.push_back(std::move(e));
    walked.entries = std::move(kept);
    walked.folders = 0;
    for (const auto& e : walked.entries) walked.folders += e.type == sim::EntryType::Folder;
    return before - walked.entries.size();
}

sim::JobSummary summaryOf(const std::string& root, const sim::WalkResult& w) {
    sim::JobSummary s;
    s.values = {{"folder", root},
                {"entries", std::to_string(w.entries.size())},
                {"folders", std::to_string(w.folders)},
                {"bytes", std::to_string(w.bytes)}};
    s.fileName = "walk.txt";
    s.fileContent = "files " + std::to_string(w.files) + "\nlinks " + std::to_string(w.links) + "\nhard links " +
                    std::to_string(w.hardLinks) + "\n";
    return s;
}

int run(const std::string& root, int indexVersion, const std::string& siteFolder) {
    sim::DemoSite site(siteFolder, indexVersion);

    std::printf("== back up %s (index version %d)\n", root.c_str(), indexVersion);
    Progress walking("walked");
    sim::WalkResult walked = sim::walkTree(root, true, [&](size_t n) { walking.update(n); });
    const double walkSeconds = walking.seconds();
    walking.done();
    if (!walked.error.empty()) return differs(walked.error);
    const size_t tooLong = dropTooLong(walked);
    std::printf("walked %zu entries (%zu folders, %zu files, %zu symbolic links, %zu hard links; %.1f MB) in %.2f s\n",
                walked.entries.size(), walked.folders, walked.files, walked.links, walked.hardLinks,
                megabytes(walked.bytes), walkSeconds);
    if (tooLong) std::printf("left out: %zu paths longer than an index entry holds\n", tooLong);
    if (walked.unreadable) std::printf("not readable: %zu entries (listed as they are)\n", walked.unreadable);

    const sim::JobSummary summary = summaryOf(root, walked);
    sim::BackupJob job;
    job.jobId = kJobId;
    job.beforeEnd = [&](IndexingConnection& c) {
        COzError err = sim::storeJobSummary(c, site, job.jobId, summary, site.scratch());
        return err.IsError() ? "the job metadata was refused: " + err.AsString() : std::string();
    };
    std::vector<sim::SentEntry> sent;
    Progress sending("sent");
    sim::BackupFigures f =
        sim::backupTree(site, walked, job, &sent, [&](size_t n) { sending.update(n, walked.ancestors.size() + walked.entries.size()); });
    const double backupSeconds = sending.seconds();
    sending.done();
    if (!f.error.empty()) return differs("the backup failed: " + f.error);
    std::printf("sent %zu entries in %zu archive files with %zu restart points, job metadata stored (%zu values, "
                "1 file), backup ended completed\n",
                f.entries, f.archiveFiles, f.restartPoints, summary.values.size());
    std::printf("  %.2f s: %.0f items/s, %.1f MB/s of file data indexed\n", backupSeconds,
                perSecond(double(f.entries), backupSeconds), perSecond(megabytes(f.bytes), backupSeconds));

    std::printf("== look up\n");
    const std::vector<sim::SentEntry> picked = sim::pickFiles(sent, walked, kLookups); // not timed
    Progress looking("looked up");
    sim::LookupFigures l = sim::lookUp(site, picked);
    const double lookupSeconds = looking.seconds();
    looking.done();
    if (!l.difference.empty()) return differs("look-up: " + l.difference);
    std::printf("%zu of %zu files found by path in %zu batches, where the backup put them (archive file, offset, "
                "size)\n  %.3f s: %.0f items/s\n",
                l.found, l.asked, l.batches, lookupSeconds, perSecond(double(l.found), lookupSeconds));

    std::printf("== browse\n");
    std::map<std::string, std::vector<sim::ListedEntry>> listings;
    size_t items = 0, done = 0;
    Progress browsing("folders listed");
    for (const sim::WalkedEntry& e : walked.entries) {
        if (e.type != sim::EntryType::Folder) continue;
        std::string error;
        std::vector<sim::ListedEntry>& listing = listings[e.path];
        if (!sim::browseFolder(site, e.path, 0, listing, error)) return differs("browse of " + sim::printable(e.path) + ": " + error);
        items += listing.size();
        browsing.update(++done, walked.folders);
    }
    const double browseSeconds = browsing.seconds();
    browsing.done();
    std::printf("%zu folders listed through the browse client, %zu items\n  %.2f s: %.0f folders/s, %.0f items/s\n",
                listings.size(), items, browseSeconds, perSecond(double(listings.size()), browseSeconds),
                perSecond(double(items), browseSeconds));
    sim::JobSummary back;
    back.fileName = summary.fileName;
    COzError err = sim::readJobSummary(site, kJobId, back, site.scratch());
    if (err.IsError()) return differs("the job metadata could not be read back: " + err.AsString());
    if (!(back == summary)) return differs("the job metadata read back is not what was stored");
    std::printf("job metadata read back: %zu values and 1 file, as stored\n", back.values.size());

    // Against the walk the backup sent: what the index holds is the tree as it was then, and a
    // file that changed on the disk since (a busy folder) is no difference of the index.
    std::printf("== compare\n");
    Progress comparing("compared");
    sim::FolderLister listed = [&](const std::string& path, std::vector<sim::ListedEntry>& out, std::string& error) {
        auto it = listings.find(path);
        if (it == listings.end()) {
            error = "not in the backup";
            return false;
        }
        out = it->second;
        return true;
    };
    sim::CompareResult c = sim::compareTree(walked, listed, [&](size_t done, size_t all) { comparing.update(done, all); });
    comparing.done();
    if (c.timesNotKept)
        std::printf("not compared: %zu modification times before 1970 or after 2106, which the index does not keep "
                    "as they are (it holds 32 bits)\n",
                    c.timesNotKept);
    if (!c.same()) return differs(c.difference);
    std::printf("%zu folders, %zu entries: the same\n", c.folders, c.entries);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string root = "/usr/share/doc";
    int indexVersion = 2;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tree") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else if (std::strcmp(argv[i], "--index-version") == 0 && i + 1 < argc &&
                   (std::strcmp(argv[i + 1], "1") == 0 || std::strcmp(argv[i + 1], "2") == 0)) {
            indexVersion = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: idxdemo [--tree DIR] [--index-version 1|2]\n");
            return 2;
        }
    }
    // Entries are indexed by absolute path.
    char* absolute = realpath(root.c_str(), nullptr);
    if (!absolute) {
        std::fprintf(stderr, "idxdemo: %s: %s\n", root.c_str(), std::strerror(errno));
        return 1;
    }
    root = absolute;
    std::free(absolute);
    char folder[] = "/tmp/idxdemo.XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("idxdemo: no temporary folder");
        return 1;
    }
    int result = 1;
    try {
        result = run(root, indexVersion, folder);
    } catch (const std::exception& e) {
        std::printf("FAILED: %s\n", e.what());
    }
    deleteDir(folder);
    return result;
}
