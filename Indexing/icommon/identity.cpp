/*
 * Resolves the identity values other code needs by asking the platform layer and turning what
 * comes back into plain strings or a number. The two management-server lookups share one
 * role-walking helper and differ in what they accept as an answer. The client id lookup builds on
 * the client name lookup, so both fall back to the same default client. No state is kept between
 * calls; every call asks the platform again.
 */
#include "icommon/identity.h"

#include "config/RYPlatformInfo.h"
#include "icommon/PathHelpers.h"
#include "icommon/TDebuggable.h"
#include "net/HostTable.h"
#include "site/RYClient.h"

#include <unistd.h>

namespace {

const size_t kNameLength = 256;
const int kPlatformTypes[] = {4, 2, 1};
// Longest temporary-folder text taken from the platform; a longer one is refused rather than
// cut, since a cut path would name another folder.
const size_t kTempDirLength = 1024;

} // namespace

namespace {

// Walks the roles 4, 2, 1 until one answers; logs each miss through the caller's logger.
template <typename Answer>
bool askRoles(TDebuggable& log, Answer answer) {
    const size_t count = sizeof kPlatformTypes / sizeof kPlatformTypes[0];
    // The first role whose answer is accepted ends the walk, so later roles are not constructed.
    // The last index gets its own message because no role follows it.
    for (size_t i = 0; i < count; ++i) {
        RYPI_PlatformBase role(kPlatformTypes[i]);
        if (answer(role)) return true;
        if (i + 1 < count)
            log.debug(1, "cannot obtain Helmhost name for platform %d - trying next platform\n", kPlatformTypes[i]);
        else
            log.debug(1, "cannot obtain Helmhost name for platform %d - giving up\n", kPlatformTypes[i]);
    }
    return false;
}

} // namespace

std::string getHelmhost() {
    TDebuggable log;
    log.setDebugPrefix("getHelmhost");
    std::string host;
    askRoles(log, [&host](RYPI_PlatformBase& role) {
        // Each try overwrites host, so after a full miss it holds the last role's empty text and
        // can be returned without looking at the helper's result.
        host = role.getHelmkeeperHostName().substr(0, kNameLength);
        return !host.empty();
    });
    return host;
}

std::string getHelmhostMangled() {
    TDebuggable log;
    log.setDebugPrefix("getHelmhost");
    std::string host, client;
    // Both names must come from the same role. If role 4 gives only a host, both are overwritten
    // by role 2's answers, so names of different roles are never mixed.
    askRoles(log, [&host, &client](RYPI_PlatformBase& role) {
        host = role.getHelmkeeperHostName().substr(0, kNameLength);
        client = role.getHelmkeeperClientName().substr(0, kNameLength);
        return !host.empty() && !client.empty();
    });
    // After a full miss one of the two may still hold text from the last role, hence the test of
    // both.
    if (host.empty() || client.empty()) return std::string();
    return MangleHostName(host.c_str(), client.c_str(), 8400, 8402);
}

std::string getMyTempDir() {
    std::string folder = RYPI_Base::getTundraTempDirectory();
    // A name of exactly 1024 characters still passes; 1025 is refused.
    if (folder.size() > kTempDirLength) {
        TDebuggable log;
        log.setDebugPrefix("getMyTempDir");
        log.debug(1, "temporary folder name of %zu characters is too long\n", folder.size());
        return std::string();
    }
    if (!folder.empty() && access(folder.c_str(), F_OK) != 0) recursiveMkdir(folder.c_str(), 0755);
    return folder;
}

std::string getMyHostName(const char* client, bool nameOnly, bool mangled) {
    std::string name = client ? client : "";
    if (name.empty()) {
        name = RYPI_Focus::getFocusClientName(false);
        if (name.empty()) {
            name = RYPlatformInfo::getPhysicalMachine();
            TDebuggable log;
            log.setDebugPrefix("MYHOSTNAME");
            log.debug(1, "WARNING: no focus client name - defaulting to physical machine '%s'", name.c_str());
        }
    }
    // Returns before the host lookup, so a name-only request succeeds even where the host name
    // cannot be resolved.
    if (nameOnly) return name;

    char buffer[kNameLength] = {};
    RYPlatformInfo info;
    int found = mangled ? info.getClientHostNameMangled(name.c_str(), buffer, sizeof buffer)
                        : info.getClientHostName(name.c_str(), buffer, sizeof buffer);
    if (found) return buffer;
    TDebuggable log;
    log.setDebugPrefix("MYHOSTNAME");
    log.debug(1, "ERROR: cannot determine %shostname for '%s'", mangled ? "mangled " : "", name.c_str());
    return std::string();
}

unsigned long getMyClientId(const char* client) {
    TDebuggable log;
    log.setDebugPrefix("MYCLIENTID");
    std::string name = getMyHostName(client, true, false);
    if (name.empty()) {
        log.debug(1, "getMyClientName (short name) failed\n");
        return 0;
    }
    unsigned long id = 0;
    int code = RYClient(name.c_str(), false, 0).getClientId(id, nullptr);
    if (code != 0) {
        log.debug(1, "getClientId failed, code %d, client name '%s'\n", code, name.c_str());
        return 0;
    }
    // A zero id counts as failure even with code 0, since callers read 0 as "no id".
    if (id == 0) {
        log.debug(1, "getClientId failed, zero value, client name '%s'\n", name.c_str());
        return 0;
    }
    return id;
}
