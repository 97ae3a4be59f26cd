/*
 * Builds and recognises the file names of a table's transaction log, and probes or removes files
 * on disk. chunkNumberOf reads back what chunkPath writes, while isSetAsideChunkOf strips the tail
 * that freeSetAsideName appends and checks the rest as a chunk or golden copy. Each maker and its
 * recogniser must therefore change together.
 */
#include "ctree/tranlog_names.h"

#include "icommon/TDebuggable.h"
#include "isam/FileIo.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace tranlog {

// Gives -1 for a name that is no chunk; 0 is a valid number, from "_0000.trn".
int chunkNumberOf(const char* entry, const std::string& base) {
    if (!entry || base.empty() || strncmp(entry, base.c_str(), base.size()) != 0) return -1;
    const char* p = entry + base.size();
    if (*p++ != '_') return -1;
    long long number = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') {
        number = number * 10 + (*p - '0');
        // Checking after each digit keeps a long run of digits from overflowing the long long.
        if (number > INT_MAX) return -1;
        ++p;
    }
    if (p == digits || strcmp(p, ".trn") != 0) return -1;
    // Only as its maker writes it: a user's "<base>_1.trn" or "<base>_00001.trn" is no chunk.
    char written[16];
    snprintf(written, sizeof written, "%04d", static_cast<int>(number));
    // Number 12345 is written with five digits and passes, while "_00012" differs from "0012" and
    // fails.
    if (strlen(written) != static_cast<size_t>(p - digits) || strncmp(written, digits, strlen(written)) != 0) return -1;
    return static_cast<int>(number);
}

bool isGoldenCopyOf(const char* entry, const std::string& base) {
    return entry && !base.empty() && (base + ".start.dat" == entry || base + ".start.idx" == entry);
}

const char kSetAsideTail[] = ".unreplayable";

bool isSetAsideChunkOf(const char* entry, const std::string& base) {
    if (!entry || base.empty() || strncmp(entry, base.c_str(), base.size()) != 0) return false;
    // Searching past the base keeps a table name that itself contains the tail from being split
    // too early.
    const char* tail = strstr(entry + base.size(), kSetAsideTail);
    if (!tail) return false;
    const std::string kept(entry, static_cast<size_t>(tail - entry));
    if (chunkNumberOf(kept.c_str(), base) < 0 && !isGoldenCopyOf(kept.c_str(), base)) return false;
    const char* p = tail + strlen(kSetAsideTail);
    if (*p == '\0') return true;
    // Only the numbers freeSetAsideName gives, as it writes them.
    for (int n = 2; n <= kSetAsideNames; ++n)
        if (*p == '.' && std::to_string(n) == p + 1) return true;
    return false;
}

std::string freeSetAsideName(const std::string& path) {
    const std::string first = path + kSetAsideTail;
    for (int n = 1; n <= kSetAsideNames; ++n) {
        std::string aside = n == 1 ? first : first + "." + std::to_string(n);
        struct stat info;
        // lstat counts a dangling link as taken. An empty result means another error or no number
        // left.
        if (lstat(aside.c_str(), &info) != 0) return errno == ENOENT ? aside : std::string();
    }
    return "";
}

bool chunkHoldsBytes(const std::string& path) {
    struct stat info;
    // A missing file holds nothing; any other failure counts as holding bytes.
    if (stat(path.c_str(), &info) != 0) return errno != ENOENT;
    return info.st_size != 0;
}

std::string chunkPath(const std::string& tablePath, int number) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, "_%04d.trn", number);
    return tablePath + suffix;
}

void removeTableFiles(const std::string& tablePath, TDebuggable& log) {
    // A failure is only logged, so the caller isn't told.
    if (int err = isam::removeTableFiles(tablePath)) log.debug(1, "Couldn't remove files of table '%s', errno %d", tablePath.c_str(), err);
}

} // namespace tranlog
