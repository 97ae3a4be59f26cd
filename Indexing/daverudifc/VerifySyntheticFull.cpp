// verifySyntheticFull and its file steps: the collect file is filled by the connection's
// collector; a failed-files list is normalised into a temporary file, both files are sorted in
// descending order, and a merge of the two rewrites the collect file without the failed paths.
#include "daverudifc/VerifySyntheticFull.h"

#include "daverudifc/IndexVersion.h"
#include "daverudifc/SendDirChange.h"
#include "daverudifc/UIConnection.h"
#include "icommon/PathHelpers.h"
#include "icommon/TextSort.h"
#include "idxport/ZBFile.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

namespace {

// Produces the list of files for verifying a synthetic full backup and takes failed files out of
// it. verifySyntheticFull has a UIConnection write the collect file, then calls
// vsynthApplyFailedList if a failed list exists. That function normalises the list with fixPath,
// sorts both files in descending order, moves the collect file aside and lets
// vsynthRemoveFailedFiles merge the two back under the original name. The sort must come before
// the merge, which reads each file once. Functions returning int give 0 on success and -1 on
// failure, with the reason logged.
constexpr uint32_t kPathBufferBytes = 65536;
// Appended to the full name, so a temporary file lies beside its original: /x/failed gives
// /x/failed.vsynth_tmp.
const char* const kTmpSuffix = ".vsynth_tmp";

// Passing a null pointer to %s is undefined, so optional arguments go through here before they are
// logged.
const char* orNull(const char* text) { return text ? text : "NULL"; }

// The log of the verification.
struct VsynthLog : TDebuggable {
    VsynthLog() { setDebugPrefix("VSYNTHFULL"); }
    void remove(const std::string& path) {
        // A failed removal is only logged; it does not change the result of the verification.
        if (::unlink(path.c_str()) != 0) debug(1, "Could not remove file '%s'", path.c_str());
    }
};

// Steps 9 to 12: the failed paths of `failedFiles`, each normalised, into `tmp`. 0 / -1.
int normaliseFailedList(VsynthLog& log, const char* failedFiles, const std::string& tmp, char delimiter, char* line,
                        uint32_t size) {
    ZBFile list;
    if (list.open(failedFiles, sfOpenRead, 0, 0) != 0) {
        log.debug(1, "cannot open failures file '%s', code %d", failedFiles, list.getLastError());
        return -1;
    }
    ZBFile out;
    if (out.open(tmp.c_str(), sfOpenCreate, 0, 0) != 0) {
        log.debug(1, "cannot create tmp file '%s', code %d", tmp.c_str(), out.getLastError());
        return -1;
    }
    // Closes and removes the partial file and yields -1, so each later failure can return its
    // result directly. The two open failures above return without it.
    auto dropTmp = [&] {
        out.close();
        log.remove(tmp);
        return -1;
    };
    // Empties a file left under this name by an earlier run, whose lines would otherwise mix with
    // the new ones.
    if (out.truncate() != 0) {
        log.debug(1, "cannot truncate tmp file '%s', code %d", tmp.c_str(), out.getLastError());
        return dropTmp();
    }
    std::string normal;
    int read;
    // getLine gives 1 for a line, 0 at the end and a negative value on error, so the loop ends on
    // both of the latter and the test after it tells them apart. An empty line becomes an empty
    // output line, which the merge skips.
    while ((read = list.getLine(line, size)) == 1) {
        fixPath(line, normal, delimiter);
        if (out.putLine(normal.c_str(), false) != 0) {
            log.debug(1, "cannot write to tmp file '%s', code %d", tmp.c_str(), out.getLastError());
            return dropTmp();
        }
    }
    if (read < 0) {
        log.debug(1, "cannot read '%s', code %d", failedFiles, list.getLastError());
        return dropTmp();
    }
    // The result of close is checked because a write error may surface only here, and the file
    // must be complete before it is sorted by name.
    if (out.close() != 0) {
        log.debug(1, "cannot close tmp file '%s', code %d", tmp.c_str(), out.getLastError());
        return dropTmp();
    }
    list.close();
    return 0;
}

} // namespace

// Gives a path one leading delimiter, single delimiters inside and none at the end. With '/',
// "a//b/" becomes "/a/b", and "///" becomes "/". Null or empty input gives an empty string. The
// input must not point into out, which is cleared first.
void fixPath(const char* in, std::string& out, char delimiter) {
    out.clear();
    if (!in || !*in) return;
    out.push_back(delimiter);
    // Starts as the delimiter just written, so that delimiters at the start of the input are
    // dropped as repeats.
    char previous = delimiter;
    for (const char* c = in; *c; ++c) {
        if (!(*c == delimiter && previous == delimiter)) out.push_back(*c);
        previous = *c;
    }
    // One removal is enough, since runs were already reduced to one. The size test keeps the root
    // path "/" from becoming empty.
    if (out.size() > 1 && out.back() == delimiter) out.pop_back();
}

// Returns null instead of throwing when memory runs out; size is set either way, so callers can
// log it. The caller owns the array and must free it with delete[].
char* allocPathBuffer(uint32_t& size) {
    size = kPathBufferBytes;
    return new (std::nothrow) char[size];
}

// Copies the collect lines that are not in the failed list to outFile. Both inputs must descend in
// strcmp order. For example, collect /c, /b, /b, /a with failed /d, /b writes /c and /a: /d is
// passed over at /c, /b matches twice, and the list runs out at /a. outFile must be a different
// file from both inputs, because it is truncated before they are read.
int vsynthRemoveFailedFiles(const char* sortedCollect, const char* sortedFailed, const char* outFile) {
    VsynthLog log;
    uint32_t size = 0;
    std::unique_ptr<char[]> line(allocPathBuffer(size));
    std::unique_ptr<char[]> failedLine(allocPathBuffer(size));
    if (!line || !failedLine) {
        log.debug(1, "could not allocate buffer of size %u", size);
        return -1;
    }
    ZBFile collect, failed, out;
    if (collect.open(sortedCollect, sfOpenRead, 0, 0) != 0) {
        log.debug(1, "cannot open '%s', code %d", sortedCollect, collect.getLastError());
        return -1;
    }
    if (failed.open(sortedFailed, sfOpenRead, 0, 0) != 0) {
        log.debug(1, "cannot open '%s', code %d", sortedFailed, failed.getLastError());
        return -1;
    }
    if (out.open(outFile, sfOpenCreate, 0, 0) != 0) {
        log.debug(1, "cannot create '%s', code %d", outFile, out.getLastError());
        return -1;
    }
    if (out.truncate() != 0) {
        log.debug(1, "cannot truncate '%s', code %d", outFile, out.getLastError());
        return -1;
    }
    // Both inputs descend, so one pass drops every collect line equal to a failed one, repeated
    // lines included; an empty collect line sorts last and meets the exhausted list's empty line.
    // Both are files of this call, read byte for byte: a CR is part of a path (the caller's own
    // list had its line rule applied once, as it was normalised), and the order they were
    // sorted in is the order read here.
    failedLine[0] = '\0';
    // Separates "nothing loaded yet" from "no more lines", as failedLine is empty in both cases;
    // without it the loop below would keep reading at the end of the list.
    bool exhausted = false;
    int read;
    while ((read = collect.getExactLine(line.get(), size)) == 1) {
        // Moves the failed list forward until its line is no longer greater than the collect line.
        // Empty failed lines are read past as well.
        while (!exhausted && (!failedLine[0] || std::strcmp(failedLine.get(), line.get()) > 0)) {
            int got = failed.getExactLine(failedLine.get(), size);
            if (got < 0) {
                log.debug(1, "unable to read from '%s', code %d", sortedFailed, failed.getLastError());
                return -1;
            }
            if (got == 0) {
                exhausted = true;
                failedLine[0] = '\0';
            }
        }
        // The failed line stays loaded after a match, so the next collect line is compared with it
        // too.
        if (std::strcmp(failedLine.get(), line.get()) == 0) continue;
        if (out.putLine(line.get(), false) != 0) {
            log.debug(1, "unable to write to '%s', code %d", outFile, out.getLastError());
            return -1;
        }
    }
    if (read < 0) {
        log.debug(1, "unable to read from '%s', code %d", sortedCollect, collect.getLastError());
        return -1;
    }
    if (out.close() != 0) {
        log.debug(1, "unable to close to '%s', code %d", outFile, out.getLastError());
        return -1;
    }
    return 0;
}

int verifySyntheticFull(unsigned int orbGridId, unsigned int appId, int backupType, const char* jobToken,
                        const char* spoolNodeName, const char* failedFiles, const char* collectName, char delimiter,
                        const char* clientName) {
    VsynthLog log;
    bool useV2 = false;
    // If the version lookup fails, the code goes on with the older indexing path. For version 2,
    // the collect file is created or emptied and the call succeeds without contacting the index.
    if (shouldUseIndexingV2(orbGridId, int(appId), useV2) == 0 && useV2) {
        log.debug(0, "Indexing V2 : Verify Synthetic Full is Deprecated");
        if (FILE* empty = collectName ? std::fopen(collectName, "w") : nullptr) std::fclose(empty);
        return 0;
    }
    log.debug(3,
              "Input parameters: OrbGrid=%u, appId=%u, backupType=%d, jobToken=[%s], spoolNode=[%s], "
              "failedFiles=[%s], collectName=[%s], delimiter=[%c], clientName=[%s]",
              orbGridId, appId, backupType, orNull(jobToken), orNull(spoolNodeName), orNull(failedFiles),
              orNull(collectName), delimiter, orNull(clientName));
    if (!spoolNodeName) {
        log.debug(1, "Input spoolNode name is NULL");
        return -1;
    }
    if (!collectName) {
        log.debug(1, "Input collect file name is NULL");
        return -1;
    }
    std::string mediaServer = spoolNodeName;
    // With a client name, the spool node name may be replaced by another interface name, written
    // into param in place. Comparing it with the original afterwards shows whether that happened,
    // and the connection uses the result.
    if (clientName) {
        auto param = std::make_unique<SpawnThreadParam>();
        std::snprintf(param->spoolNodeName, sizeof param->spoolNodeName, "%.256s", spoolNodeName);
        param->clientName = clientName;
        param->spoolNodeFlag = false;
        if (!OverrideSpoolNodeInterfaceName(*param)) {
            log.debug(1, "Error overriding SN interface '%s' my name '%s'", spoolNodeName, clientName);
            return -1;
        }
        if (mediaServer != param->spoolNodeName) {
            log.debug(1, "Overridden spoolnode name from '%s' to '%s'", spoolNodeName, param->spoolNodeName);
            mediaServer = param->spoolNodeName;
        } else {
            log.debug(3, "spoolnode name '%s' is not overridden", spoolNodeName);
        }
    } else {
        log.debug(3, "clientName is NULL, spoolnode name '%s' is not overridden", spoolNodeName);
    }

    {
        // The block destroys the connection before the file steps begin, on the error returns as
        // well.
        UIConnection connection;
        // initialize takes a string, so the delimiter is passed as a one-character path such as
        // "/".
        const char host[2] = {delimiter, '\0'};
        if (connection.initialize(host, orbGridId, appId, 1, 1, jobToken, mediaServer.c_str(), true, false, 10800,
                                  true, TCacheTape, false) != 0) {
            log.debug(1, "init failed for SN '%s'", mediaServer.c_str());
            return -1;
        }
        if (connection.verifySyntheticFull(collectName) != 0) {
            log.debug(1, "failed to obtain collect file from indexing on SN '%s'", mediaServer.c_str());
            return -1;
        }
    }

    if (!failedFiles) return 0;
    // A missing list is no error: the collect file stays as the collector wrote it, unsorted and
    // unfiltered by this code.
    if (::access(failedFiles, F_OK) != 0) {
        log.debug(1, "Unable to locate list of failed files [%s]. Continue without it.", failedFiles);
        return 0;
    }
    return vsynthApplyFailedList(failedFiles, collectName, delimiter);
}

// Rewrites collectName without the failed paths and leaves failedFiles itself untouched. Both
// names must be non-null. Collect lines are not passed through fixPath, so one is dropped only if
// it already has the normalised form.
int vsynthApplyFailedList(const char* failedFiles, const char* collectName, char delimiter) {
    VsynthLog log;
    uint32_t size = 0;
    std::unique_ptr<char[]> line(allocPathBuffer(size));
    if (!line) {
        log.debug(1, "could not allocate buffer of size %u", size);
        return -1;
    }
    const std::string failedTmp = std::string(failedFiles) + kTmpSuffix;
    const std::string collectTmp = std::string(collectName) + kTmpSuffix;
    if (normaliseFailedList(log, failedFiles, failedTmp, delimiter, line.get(), size) != 0) return -1;
    // Frees the 64 KB buffer early, as the merge allocates two of its own.
    line.reset();

    for (const char* path : {failedTmp.c_str(), collectName}) {
        if (sortAndReplace(path, true, false, true) != 0) {
            log.debug(1, "cannot sort '%s'", path);
            log.remove(failedTmp);
            return -1;
        }
    }
    // The merge cannot read and write the same file, so the sorted collect file moves to the
    // temporary name and the result takes the original one. Until this succeeds, only the failed
    // list's temporary file needs removing.
    if (safeRename(collectName, collectTmp.c_str()) != 0) {
        log.debug(1, "cannot rename '%s' to '%s'", collectName, collectTmp.c_str());
        log.remove(failedTmp);
        return -1;
    }
    // The result is kept so that both temporary files are removed whether or not the merge
    // succeeded. Kept lines stay in descending order.
    int merged = vsynthRemoveFailedFiles(collectTmp.c_str(), failedTmp.c_str(), collectName);
    log.remove(failedTmp);
    log.remove(collectTmp);
    return merged == 0 ? 0 : -1;
}
