/*
 * Gives typed access to the named text values that TCtrlFile holds in memory. The constructors
 * register the names, open() fills in the values from the folder's control file, and the getters
 * turn them into flags, letters and numbers. The setters change only the table in memory; create()
 * or another write puts it on disk. checkIndex() opens, judges the version and closes again, and
 * the values stay readable afterwards.
 */
#include "ctrlfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const char* const kOwnPlatform = "IntelLinux";
const int kOwnMajor = 3;
const int kOwnMinor = 6;
const size_t kPathRoom = 1024; // folder, '/', "Control" and the NUL

// Leading digits as a number, 0 when there are none; clamped instead of overflowing.
int leadingNumber(const char* text) {
    // strtol stops at the first character that is no digit, so "6b" gives 6.
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

} // namespace

IndexVersion& IndexVersion::operator=(IndexVersion&& other) noexcept {
    text = std::move(other.text);
    major = other.major;
    minor = other.minor;
    return *this;
}

// "3.6.1" gives major 3 and minor 6, as the second number ends at the next dot. Text without a
// dot, null included, leaves both numbers as they were.
void IndexVersion::initialize(const char* versionText) {
    text = versionText ? versionText : "";
    size_t dot = text.find('.');
    if (dot == std::string::npos) return;
    major = leadingNumber(text.substr(0, dot).c_str());
    minor = leadingNumber(text.c_str() + dot + 1);
}

// Names must be registered before open(): a line with an unregistered name is dropped on reading,
// and setAttribute() returns 0 for it. The order here is also the order of the lines written,
// after "version" from the base.
TFilterCtrlFile::TFilterCtrlFile() {
    setDebugPrefix("FILTCTRLFILE");
    addAttribute("caseSensitive");
    addAttribute("platform");
    addAttribute("delimiter");
    addAttribute("SPDB");
}

bool TFilterCtrlFile::controlPath(const char* folder, std::string& out) {
    char buffer[kPathRoom];
    int n = std::snprintf(buffer, sizeof buffer, "%s%c%s", folder ? folder : "", '/', "Control");
    // snprintf returns the length it needed, so a result of 1024 or more means a cut path. The
    // longest folder that fits has 1015 characters.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) {
        lastError = ENAMETOOLONG;
        debug(1, "folder path too long: %.64s...\n", folder ? folder : "");
        return false;
    }
    out = buffer;
    return true;
}

int TFilterCtrlFile::open(const char* folder) {
    std::string control;
    return controlPath(folder, control) ? TCtrlFile::open(control.c_str()) : -1;
}

int TFilterCtrlFile::create(const char* folder) {
    std::string control;
    return controlPath(folder, control) ? TCtrlFile::create(control.c_str()) : -1;
}

// Returns 0, -1 when the file cannot be opened, or -2 when the version is missing or has no dot.
// Each path after a successful open closes the file, which releases the shared lock.
int TFilterCtrlFile::checkIndex(const char* folder) {
    if (open(folder) != 0) {
        debug(1, "Cannot open control file in '%s' (code %d)\n", folder, lastError);
        return -1;
    }
    const char* text = getVersion();
    if (!text) {
        debug(1, "Cannot get version from control file in '%s' (code %d)\n", folder, lastError);
        close();
        return -2;
    }
    if (!std::strchr(text, '.')) {
        debug(1, "Invalid version '%s' from control file in '%s' (code %d)\n", text, folder, lastError);
        close();
        return -2;
    }
    version = IndexVersion(text);
    const char* platform = getPlatform();
    const char* from = platform ? platform : "Unknown";
    // Another platform is only logged and does not fail the check.
    if (std::strcmp(from, kOwnPlatform) != 0) debug(3, "Platform changed from %s to %s\n", from, kOwnPlatform);
    close();
    return 0;
}

// The pointer leads into the attribute table and is good only until the value is set again or the
// table is freed.
const char* TFilterCtrlFile::getPlatform() {
    char* value = nullptr;
    return getAttribute("platform", &value) == 1 ? value : nullptr;
}

// Passes on setAttribute()'s result, as the other setters do: 1 when stored, 0 for an unregistered
// name, -1 on failure.
int TFilterCtrlFile::setPlatform(const char* platform) { return setAttribute("platform", platform); }

char TFilterCtrlFile::getDelimiter() {
    char* value = nullptr;
    return getAttribute("delimiter", &value) == 1 ? value[0] : 0;
}

int TFilterCtrlFile::setDelimiter(char delimiter) {
    char text[2] = {delimiter, 0};
    return setAttribute("delimiter", text);
}

int TFilterCtrlFile::yesNo(const char* name, char** value) {
    // Covers both an unregistered name and one without a value; `*value` is not filled in then, so
    // callers print it only on -2.
    if (getAttribute(name, value) != 1) return -1;
    if (strcasecmp(*value, "Y") == 0) return 1;
    if (strcasecmp(*value, "N") == 0) return 0;
    return -2;
}

int TFilterCtrlFile::isCaseSensitive() {
    char* value = nullptr;
    int answer = yesNo("caseSensitive", &value);
    if (answer == -1) debug(1, "case sensitivity attribute unknown\n");
    if (answer == -2) debug(1, "invalid case sensitivity attribute '%s'\n", value);
    return answer < 0 ? -1 : answer;
}

int TFilterCtrlFile::setCaseSensitivity(int on) { return setAttribute("caseSensitive", on ? "y" : "n"); }

bool TFilterCtrlFile::isSPDB() {
    char* value = nullptr;
    int answer = yesNo("SPDB", &value);
    if (answer == -2) debug(1, "invalid SPDB attribute '%s'", value);
    return answer == 1;
}

int TFilterCtrlFile::setSPDB(bool on) { return setAttribute("SPDB", on ? "y" : "n"); }

TIdxCtrlFile::TIdxCtrlFile() : version2Flag(false), vsBtypeFlag(0), multiImageBackup(0) {
    setDebugPrefix("IDXCTRLFILE");
    // With "version" and the filter's four names these make nine, so the table grows once past its
    // first 8 entries.
    addAttribute("fullImageMode");
    addAttribute("vsBtypeFlag");
    addAttribute("multiImageBackup");
    addAttribute("encodeExtents");
}

int TIdxCtrlFile::checkIndex(const char* folder) {
    int rc = TFilterCtrlFile::checkIndex(folder);
    if (rc != 0) return rc;
    // Only the major number decides: 3.9 is accepted, 4.0 gives -3. `version2Flag` changes only on
    // acceptance.
    if (version.major == 3 || version.major == 2) {
        version2Flag = version.major == 2;
        return 0;
    }
    debug(1, "Indexing version %d.%d cannot process index of version %d.%d\n", kOwnMajor, kOwnMinor, version.major,
          version.minor);
    return -3;
}

int TIdxCtrlFile::getImageMode() {
    static const char* const name = "fullImageMode";
    char* value = nullptr;
    if (getAttribute(name, &value) != 1) {
        debug(1, "getImageMode: could not find attribute [%s].", name);
        return -1;
    }
    if (strcasecmp(value, "N") == 0) return 0;
    if (strcasecmp(value, "Y") == 0) return 1;
    if (strcasecmp(value, "P") == 0) return 2;
    debug(1, "getImageMode: invalid value [%s] for attribute [%s].", value, name);
    return -1;
}

int TIdxCtrlFile::setImageMode(ImageEncodingMode mode) {
    static const char* const letters[] = {"n", "y", "p"};
    // The mode indexes `letters`, whose order must follow ImageEncodingMode: 2 writes "p", which
    // getImageMode() reads back as 2.
    if (mode < 0 || mode > 2) {
        debug(1, "setImageMode: called with invalid image-mode [%d].", static_cast<int>(mode));
        return -1;
    }
    return setAttribute("fullImageMode", letters[mode]);
}

// Without a value the result is 0 and `kept` stays as it was, so 0 may mean either a missing
// attribute or a stored "0".
int TIdxCtrlFile::numberAttribute(const char* name, int& kept) {
    char* value = nullptr;
    if (getAttribute(name, &value) != 1) return 0;
    kept = leadingNumber(value);
    return kept;
}

int TIdxCtrlFile::getVsBtypeFlag() { return numberAttribute("vsBtypeFlag", vsBtypeFlag); }
int TIdxCtrlFile::isMultiImageBackup() { return numberAttribute("multiImageBackup", multiImageBackup); }

int TIdxCtrlFile::setVsBtypeFlag(int flag) { return setAttribute("vsBtypeFlag", std::to_string(flag).c_str()); }
int TIdxCtrlFile::setMultiImageBackup(int flag) {
    return setAttribute("multiImageBackup", std::to_string(flag).c_str());
}

// A missing or invalid value counts as not encoded; only the invalid one is logged.
bool TIdxCtrlFile::isExtentEncoded() {
    char* value = nullptr;
    int answer = yesNo("encodeExtents", &value);
    if (answer == -2) debug(1, "invalid extentEncoded attribute '%s'", value);
    return answer == 1;
}

int TIdxCtrlFile::setExtentEncoded(bool on) { return setAttribute("encodeExtents", on ? "y" : "n"); }
