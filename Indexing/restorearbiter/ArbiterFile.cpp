// The arbitration through the arbiter file (and the fetch from the central server before it).
#include "restorearbiter/RestoreArbiter.h"

#include "base/WholeFile.h"
#include "config/RYPlatformInfo.h"
#include "daverudifc/RemoteIndexCache.h"
#include "icommon/identity.h"
#include "idxport/ZBCritSect.h"
#include "idxport/ZBFile.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kMe = "RestoreArbiter::processArbiterFile";
const char* const kFilteredCacheFolder = "RY_Opt1";
constexpr int kKeyComponents = 3;

// The leading unsigned decimal number of a component; false when it does not begin with one.
bool leadingNumber(const std::string& component, unsigned long& value) {
    if (component.empty() || !std::isdigit(static_cast<unsigned char>(component[0]))) return false;
    value = std::strtoul(component.c_str(), nullptr, 10);
    return true;
}

// A process id as the file must hold it: decimal digits, not 0. A signed or zero id would name
// a process group to the liveness check, and its line would look alive for ever.
bool plainProcessId(const std::string& text) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return value > 0 && value <= 0x7FFFFFFFull;
}

// Whether two process ids as the file holds them name the same process ("0042" is 42).
bool sameProcess(const std::string& a, const std::string& b) {
    return std::strtoull(a.c_str(), nullptr, 10) == std::strtoull(b.c_str(), nullptr, 10);
}

// Runs the file work as the index cache's user and switches back however it ends.
class Impersonation {
public:
    explicit Impersonation(RestoreArbiter& arbiter) : arbiter_(arbiter), active_(arbiter.indexCacheImpersonation()) {}
    ~Impersonation() {
        if (active_) arbiter_.revertToSelf();
    }
    bool active() const { return active_; }

private:
    RestoreArbiter& arbiter_;
    bool active_;
};

} // namespace

int RestoreArbiter::processArbiterFile(const char* cacheDir) {
    if (!cacheDir) {
        debug(1, "%s: cacheDir is NULL\n", kMe);
        return -1;
    }
    Impersonation user(*this);
    if (!user.active()) {
        debug(1, "%s: unable to impersonate index cache user", kMe);
        return -1;
    }
    others.clear();
    size_t length = std::strlen(cacheDir);
    if (length > kRestoreArbiterMaxPath) {
        debug(1, "%s: cacheDir too long at %d bytes\n", kMe, int(length));
        return -1;
    }
    std::string path = cacheDir;
    if (!path.empty() && path.back() == '/') path.pop_back();

    // The key: the last three components, each beginning with a number; before them the base.
    unsigned long values[kKeyComponents] = {};
    size_t end = path.size();
    size_t slash = std::string::npos;
    for (int n = 1; n <= kKeyComponents; ++n) {
        slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
        if (slash == std::string::npos) {
            debug(1, "%s: unable to find delimiter number %d from end of string '%s'\n", kMe, n, path.c_str());
            return -1;
        }
        if (!leadingNumber(path.substr(slash + 1, end - slash - 1), values[n - 1])) {
            debug(1, "%s: unable to parse value number %d from end of string '%s'\n", kMe, n, path.c_str());
            return -1;
        }
        end = slash;
    }
    std::string key = path.substr(slash + 1);
    std::string base = path.substr(0, slash);

    size_t baseSlash = base.rfind('/');
    std::string baseLast = baseSlash == std::string::npos ? base : base.substr(baseSlash + 1);
    if (baseLast == kFilteredCacheFolder && RYPI_Helmkeeper(RYPI_Focus::getFocus()).invalidRYPlatform()) {
        std::string host = getHelmhost();
        if (!host.empty()) {
            debug(1, "%s: pulling filter %lu/%lu/%lu from Helmhost %s", kMe, values[2], values[1], values[0],
                  host.c_str());
            char client[1024] = {};
            RYPlatformInfo().getSpoolNodeHQClientName(client, sizeof client - 1);
            if (client[0] == '\0') {
                // Without this server's name at the central server no pull can be asked:
                // arbitrate as after a failed pull.
                debug(1, "Failed to fetch focus for host %s", host.c_str());
            } else {
                RemoteIndexCache central(host.c_str(), true, 5, client, TCacheTape);
                if (central.pull(cacheDir, values[2], values[1], values[0], 0, 0, nullptr, nullptr) == 0) {
                    fetched = true;
                    debug(1, "%s: pull was successful", kMe);
                    return 1;
                }
                debug(1, "%s: pull was not successful - reverting to ordinary restore", kMe);
            }
        }
    }

    std::string filePath = base + "/" + RESTORE_ARBITER_BASENAME;
    if (filePath.size() > kRestoreArbiterMaxPath) {
        debug(1, "%s: cache base '%s' is too long\n", kMe, base.c_str());
        return -1;
    }
    ZBProcessId self;
    self.thisProcess();
    const char* selfText = self.getIdString();
    if (!selfText) {
        debug(1, "%s: getIdString failed for this process\n", kMe);
        return -1;
    }
    std::string ownLine = std::string(selfText) + " " + key;
    if (ownLine.size() > kRestoreArbiterMaxLine) {
        // Readers refuse longer lines: such a line would stop every later arbitration.
        debug(1, "%s: key '%s' is too long for restore arbiter file %s\n", kMe, key.c_str(), filePath.c_str());
        return -1;
    }

    ZBFile file;
    if (file.open(filePath.c_str(), sfOpenCreate, 0, 0) != 0) {
        debug(1, "%s: cannot open restore arbiter file %s, code %d\n", kMe, filePath.c_str(), file.getLastError());
        return -1;
    }
    // Older builds replaced the file under its lock: whoever waited for the lock of a file that
    // was replaced meanwhile takes the new one. This build rewrites it in place, so a process
    // that keeps the file open and locks it as a whole orders itself against ours.
    int locked = file.lockCurrent(sfLockExclusive, kRestoreArbiterLockSec);
    if (locked != 1) {
        debug(1, "%s: lock %s for restore arbiter file %s, code %d\n", kMe, locked == 0 ? "timed out" : "failed",
              filePath.c_str(), file.getLastError());
        return -1;
    }
    std::string old;
    if (int readErr = wholefile::readAll(file.getHandle(), old)) {
        debug(1, "%s: getLine from %s failed, code %d\n", kMe, filePath.c_str(), readErr);
        return -1;
    }

    std::vector<std::string> kept;
    int holders = 0;
    bool ownLineKept = false;
    for (size_t at = 0; at < old.size();) {
        size_t end = old.find('\n', at);
        if (end == std::string::npos) {
            // A writer that died on its way leaves its last line cut: no holder is read from it.
            debug(1, "%s: partial line '%s' at the end of restore arbiter file %s - dropped\n", kMe,
                  old.substr(at, kRestoreArbiterMaxLine).c_str(), filePath.c_str());
            break;
        }
        std::string line = old.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();   // a CR before the LF is no part of it
        if (line.empty()) continue;   // what a rewrite cut short of its end left
        if (line.size() > kRestoreArbiterMaxLine) {
            debug(1, "%s: getLine from %s failed, line over %d characters\n", kMe, filePath.c_str(),
                  int(kRestoreArbiterMaxLine));
            return -1;
        }
        size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            debug(1, "%s: invalid line '%s' in restore arbiter file %s\n", kMe, line.c_str(), filePath.c_str());
            continue;
        }
        std::string pidText = line.substr(0, blank);
        ZBProcessId process;
        if (!plainProcessId(pidText) || process.setIdString(pidText.c_str()) != 0) {
            debug(1, "%s: invalid pid field in '%s' in restore arbiter file %s\n", kMe, line.c_str(), filePath.c_str());
            continue;
        }
        int running = process.isRunning();
        if (running == 0) continue;
        if (running < 0)
            debug(1, "%s: cannot check running status for restore arbiter line '%s' - ignoring it\n", kMe, line.c_str());
        kept.push_back(line);
        if (key != line.substr(blank + 1)) continue;
        if (sameProcess(pidText, selfText)) {
            // This restore's own line (an earlier arbitration in this process, or a reused
            // pid): waiting for it would wait for itself.
            ownLineKept = true;
            continue;
        }
        ++holders;
        debug(1, "%s: pid '%s' is already restoring cache dir '%s'%s\n", kMe, pidText.c_str(), cacheDir,
              holders > 1 ? " (WARNING: multiple simultaneous restores!!!)" : "");
        others.push_back(pidText);
    }

    // The kept lines and this restore's own are written back in place while the lock is held:
    // a failed rewrite fails the arbitration with the old lines written back.
    std::string text;
    for (const std::string& keptLine : kept) text += keptLine + "\n";
    if (holders == 0 && !ownLineKept) text += ownLine + "\n";
    std::string why;
    if (int err = wholefile::rewriteInPlace(file.getHandle(), old, text, &why)) {
        debug(1, "%s: putLine into %s failed, code %d (%s)\n", kMe, filePath.c_str(), err, why.c_str());
        return -1;
    }
    if (file.unlock() != 0) {
        debug(1, "%s: unlock %s failed, code %d\n", kMe, filePath.c_str(), file.getLastError());
        return -1;
    }
    if (file.close() != 0) {
        debug(1, "%s: close %s failed, code %d\n", kMe, filePath.c_str(), file.getLastError());
        return -1;
    }
    return holders > 0 ? 1 : 0;
}
