/*
 * Answers questions about the installed instance by looking values up in the store at each call,
 * so a changed value shows at the next read. Numbers pass through readNumber, which treats text
 * that is no whole number in range as absent and logs it. Names go through configText, and several
 * fall back along a chain: a configured name, then another setting or the system's host name. Role
 * objects read their own "Platform<type>" section, while writes and removals go to the store's
 * overlay.
 */
#include "config/RYPlatformInfo.h"

#include <algorithm>

#include "base/StringCb.h"
#include "config/ConfigNumber.h"
#include "config/ConfigStore.h"
#include "log/RYDebugFunction.h"
#include "net/HostTable.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <cstring>
#include <unistd.h>

int RYPlatformInfo::setFocus(const char* focus) {
    // A null focus becomes an empty one, so getFocusName never returns null.
    focus_ = focus ? focus : "";
    return 0;
}

namespace {

// A configured value that is there but not read is said once per value and text: a reader asked
// again and again (per batch, per pass) must not fill the log. The list is bounded; past it, the
// line is said at every read, which costs lines but hides nothing.
void sayNotRead(const char* section, const char* name, const std::string& text, const std::string& why) {
    constexpr size_t kRemembered = 1024;
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        // The lock ends with this block, before the log call, so other readers do not wait for the
        // logger.
        std::lock_guard<std::mutex> lock(mutex);
        // The newlines keep the parts apart; without them "ab" with "c" and "a" with "bc" would
        // share a key. A changed text makes a new key and is logged again.
        const std::string key = std::string(section) + '\n' + name + '\n' + text;
        if (said.count(key)) return;
        if (said.size() < kRemembered) said.insert(key);
    }
    RYLOG(-1, "configured value %s/%s '%s' is not read (%s); its default applies", section, name, text.c_str(),
          why.c_str());
}

} // namespace

// An absent value gives 0 silently, a rejected one gives 0 with a log line. `value` may be null
// when the caller only asks whether a readable number is there.
int RYPlatformInfo::readNumber(const char* section, const char* name, unsigned long max, unsigned long* value) {
    std::string text;
    if (!section || !name || !ryconfig::Store::instance().get(section, name, text)) return 0;
    unsigned long parsed = 0;
    std::string why;
    if (!ryconfig::wholeUpTo(text, max, parsed, &why)) {
        sayNotRead(section, name, text, why);
        return 0;
    }
    if (value) *value = parsed;
    return 1;
}

int RYPlatformInfo::getNumber(const char* section, const char* name, unsigned long* value) {
    return readNumber(section, name, ULONG_MAX, value);
}

int RYPlatformInfo::getNumber(const char* section, const char* name, unsigned int* value) {
    unsigned long wide = 0;
    // The limit is applied before the cast, so nothing is cut: with a 32-bit unsigned int,
    // 4294967296 is refused instead of becoming 0.
    if (!readNumber(section, name, UINT_MAX, &wide)) return 0;
    if (value) *value = static_cast<unsigned int>(wide);
    return 1;
}

int RYPlatformInfo::getNumber(const char* section, const char* name, int* value) {
    unsigned long wide = 0;
    // INT_MAX as the limit keeps the cast from giving a negative number: with a 32-bit int,
    // 2147483648 is not found.
    if (!readNumber(section, name, static_cast<unsigned long>(INT_MAX), &wide)) return 0;
    if (value) *value = static_cast<int>(wide);
    return 1;
}

// For "abcde" and a 4-byte buffer this returns 0 with *length 6; a second call with 6 bytes
// succeeds and sets *length to 5. That leaves out the NUL, so the buffer size must be set again
// before the variable is reused.
int RYPlatformInfo::getString(const char* section, const char* name, char* buffer, unsigned long* length) {
    std::string text;
    if (!getString(section, name, text)) return 0;
    // Without a buffer, a length or any room, the call only tells whether the value exists, and
    // *length stays as it was.
    if (buffer && length && *length > 0) {
        // A text that does not fit is not read: *length tells the size it needs.
        if (!StringCopyWhole(buffer, *length, text)) {
            *length = text.size() + 1;
            return 0;
        }
        *length = text.size();
    }
    return 1;
}

int RYPlatformInfo::getString(const char* section, const char* name, std::string& value) {
    // The store takes std::string references, and building one from a null pointer is undefined,
    // so nulls stop here.
    if (!section || !name) return 0;
    return ryconfig::Store::instance().get(section, name, value) ? 1 : 0;
}

int RYPlatformInfo::getRegInt(const char* section, const char* name, int defaultValue) {
    // A number past int is not found: the default applies, never a value cut to its low bits.
    int value = 0;
    return getNumber(section, name, &value) ? value : defaultValue;
}

std::string RYPI_Focus::getFocus() {
    std::string focus;
    // The fallback name applies only when the value is absent; one that is present but empty gives
    // an empty focus.
    if (!ryconfig::Store::instance().get("Identity", "sFocus", focus)) focus = "Instance001";
    return focus;
}

bool RYPI_Focus::IsAServer() {
    unsigned long value = 0;
    // Absent, unreadable and 0 all mean false.
    return RYPlatformInfo().getNumber("Identity", "nIsService", &value) && value != 0;
}

RYPI_Ryd::RYPI_Ryd() { setFocus(RYPI_Focus::getFocus().c_str()); }

namespace {

std::string configText(const char* section, const char* name) {
    std::string value;
    // The result of get is not needed: on false `value` stays empty, so callers of configText see
    // absent and empty values alike.
    ryconfig::Store::instance().get(section, name, value);
    return value;
}

// The host's own name from the system; `shortName` cuts it at the first dot.
std::string systemHostName(bool shortName) {
    char name[256] = {};
    // gethostname may leave a cut name without its NUL; the zeroed array and the byte held back
    // supply one.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    std::string text = name;
    // Without a dot, find gives npos and substr keeps the whole name; "alpha.site" becomes
    // "alpha".
    if (shortName) text = text.substr(0, text.find('.'));
    return text;
}

} // namespace

std::string RYPlatformInfo::getPhysicalMachine() {
    std::string name = configText("Identity", "sPhysicalMachine");
    return name.empty() ? systemHostName(true) : name;
}

int RYPlatformInfo::getSpoolNodeHQClientName(char* buffer, unsigned long size) {
    std::string name = configText("Identity", "sSpoolNodeHQClientName");
    if (name.empty()) return 0;
    return StringCopyWhole(buffer, size, name) ? 1 : 0;
}

int RYPlatformInfo::getClientHostName(const char* client, char* buffer, unsigned long size) {
    if (!client || !*client || !buffer || size == 0) return 0;
    std::string host = configText("ClientHostNames", client);
    // Only this machine's own name, compared exactly, may fall back to the system's host name.
    // Another client missing from "ClientHostNames" stays unknown, and the call returns 0.
    if (host.empty() && getPhysicalMachine() == client) {
        host = configText("Identity", "sHostName");
        if (host.empty()) host = systemHostName(false);
    }
    if (host.empty()) return 0;
    return StringCopyWhole(buffer, size, host) ? 1 : 0;
}

int RYPlatformInfo::getClientHostNameMangled(const char* client, char* buffer, unsigned long size) {
    // Working copy of the host name; one that does not fit in it whole counts as not found,
    // whatever the size of the caller's buffer.
    char host[1024];
    if (!buffer || size == 0 || !getClientHostName(client, host, sizeof host)) return 0;
    rynet::Endpoint endpoint;
    std::string why;
    // A client that does not resolve is no failure here: it gets port 8400, and so 8402 as the
    // second.
    int port = rynet::resolveEndpoint(client, "", endpoint, why) ? endpoint.port : 8400;
    // The second port follows the first by two; at the top of the range there is none to
    // follow, and it is written as none (0): the name still reads back, and leads to the first.
    const int second = port <= rynet::kHighestPort - 2 ? port + 2 : 0;
    return StringCopyWhole(buffer, size, MangleHostName(host, client, port, second)) ? 1 : 0;
}

std::string RYPI_Focus::getFocusClientName(bool) { return configText("Identity", "sClientName"); }

RYPI_PlatformBase::RYPI_PlatformBase(int platformType)
    : section_("Platform" + std::to_string(platformType)), type_(platformType) {
    // Sets the instance's focus first; derived constructors that are given a focus replace it
    // afterwards.
    setFocus(RYPI_Focus::getFocus().c_str());
}

// The platform type is a set of bits: with 6 (4 + 2), role 2 gives 6 & 2 = 2 and is installed,
// role 1 gives 0 and is not. An unset type is 0, which makes every role invalid.
bool RYPI_PlatformBase::invalidRYPlatform() const { return (RYPlatformInfo::getRYPlatformType() & type_) == 0; }


std::string RYPI_PlatformBase::getBaseHomeDirectory() { return configText(section_.c_str(), "sBaseHomeDirectory"); }

std::string RYPI_PlatformBase::getHelmkeeperHostName() { return configText(section_.c_str(), "sHelmkeeperHostName"); }

int RYPI_PlatformBase::getHelmkeeperHostName(char* buffer, unsigned long size) {
    std::string name = getHelmkeeperHostName();
    if (name.empty()) return 0;
    return StringCopyWhole(buffer, size, name) ? 1 : 0;
}

int RYPI_PlatformBase::getHelmhostHostName(char* buffer, unsigned long size) {
    return getHelmkeeperHostName(buffer, size);
}

std::string RYPI_PlatformBase::getHelmkeeperClientName() {
    return configText(section_.c_str(), "sHelmkeeperClientName");
}

unsigned long RYPI_Helmkeeper::getOrbGridId() {
    unsigned long id = 0;
    // 0 stands for an id that is absent or unreadable as well as for a configured 0.
    return getNumber("Helmkeeper", "nOrbGridId", &id) ? id : 0;
}

std::string RYPI_Base::getTundraTempDirectory() { return configText("Base", "sTempDirectory"); }

std::string RYPI_Base::getHomeDirectory() { return configText("Base", "sHomeDirectory"); }

int RYPlatformInfo::setRegString(const char* section, const char* name, const char* value) {
    if (!section || !name) return -1;
    // A null value is stored as empty text, which still counts as present; it does not remove the
    // name.
    ryconfig::Store::instance().set(section, name, std::string(value ? value : ""));
    return 0;
}

int RYPlatformInfo::delRegField(const char* section, const char* name) {
    // has() looks through the overlay, so a name that is already hidden gives -1. The removal
    // hides the file's value and leaves the file layer itself unchanged.
    if (!section || !name || !ryconfig::Store::instance().has(section, name)) return -1;
    ryconfig::Store::instance().remove(section, name);
    return 0;
}

int RYPlatformInfo::getRYPlatformType() {
    int type = 0;
    return RYPlatformInfo().getNumber("Identity", "nPlatformType", &type) ? type : 0;
}

int RYPlatformInfo::getHelmkeeperClientName(char* buffer, unsigned long size) {
    if (!buffer || size == 0) return 0;
    std::string name;
    // The order decides which name wins when several roles have one. Whether a role is installed
    // is not asked, only whether its section names a client.
    for (int type : {4, 2, 1}) {
        name = RYPI_PlatformBase(type).getHelmkeeperClientName();
        if (!name.empty()) break;
    }
    if (name.empty()) name = RYPI_Focus::getFocusClientName(false);
    return !name.empty() && StringCopyWhole(buffer, size, name) ? 1 : 0;
}

int RYPlatformInfo::IsCloudLaptopClient() {
    unsigned long on = 0;
    return getNumber("Identity", "nCloudLaptopClient", &on) && on != 0 ? 1 : 0;
}

int RYPlatformInfo::getActiveClientList(std::vector<std::string>& clients) {
    clients.clear();
    // Only the names count here: an entry with value 0 is listed too, whereas activeValue looks at
    // the number.
    for (const auto& entry : ryconfig::Store::instance().section("ActiveClients")) clients.push_back(entry.first);
    return clients.empty() ? 0 : 1;
}

namespace {

// "12,7x,,30" gives 12 and 30: "7x" is logged and left out, the empty item is skipped silently. A
// value found but empty returns 1 with an empty list, so 0 means only that the value is absent.
int packageList(const char* section, const char* name, const std::string& text, bool found,
                std::vector<int>& packages) {
    packages.clear();
    if (!found) return 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        unsigned long number = 0;
        std::string why;
        // An item that is no whole package number is left out, not read as its leading digits.
        if (ryconfig::wholeUpTo(item, static_cast<unsigned long>(INT_MAX), number, &why))
            packages.push_back(static_cast<int>(number));
        else if (!item.empty())
            sayNotRead(section, name, item, why);
        start = end + 1;
    }
    return 1;
}

int activeValue(const char* client) {
    unsigned long value = 0;
    // The null test comes first and ends the expression. A client whose value is missing or not a
    // readable number counts as inactive.
    return client && RYPlatformInfo().getNumber("ActiveClients", client, &value) && value != 0 ? 1 : 0;
}

} // namespace

int RYPlatformInfo::GetListOfInstalledPackages(std::vector<int>& packages) {
    std::string text;
    bool found = ryconfig::Store::instance().get("Identity", "sInstalledPackages", text);
    return packageList("Identity", "sInstalledPackages", text, found, packages);
}

int RYPlatformInfo::GetListOfInstalledPackagesOnVM(const char* client, std::vector<int>& packages) {
    std::string text;
    // A null client makes `found` false, and packageList then returns before it uses the name.
    bool found = client && ryconfig::Store::instance().get("InstalledPackages", client, text);
    return packageList("InstalledPackages", client, text, found, packages);
}

int RYPI_PlatformBase::isInstallActive(const char* client) { return activeValue(client); }

int RYPI_SpoolNode::isInstallActive(const char* client) { return activeValue(client); }

// `roles` is written only when the result is non-zero, so a caller should set it beforehand or
// check the result.
int RYPI_SpoolNode::getSpoolNodeRoles(unsigned long& roles) { return getNumber("SpoolNode", "nRoles", &roles); }

std::string RYPI_Base::getTundraDirectory() { return configText("Base", "sInstallDirectory"); }
