#include "base/PrivateNames.h"

#include "base/COzCRC64.h"
#include "base/ConfinedOpen.h"

#include <atomic>
#include <fcntl.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace privatenames {

namespace {

const char kLead[] = ".~";
const char kTail[] = ".tmp";

uint64_t crc64(const std::string& text) {
    COzCRC64 crc;
    crc.UpdateCRC64(text.data(), text.size());
    return crc.GetCRC64();
}

std::string lastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `text` holds `count` lower-case hex digits from `from`.
bool lowerHex(const std::string& text, size_t from, size_t count) {
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
    return true;
}

// What stands before the last component of `path`: its folder with the slash ("" for a bare name).
std::string folderPartOf(const std::string& path) { return path.substr(0, path.size() - lastComponent(path).size()); }

// ".~<hash>." : what every private name of the target begins with.
std::string leadFor(const std::string& target) {
    char text[32];
    snprintf(text, sizeof text, "%s%016llx.", kLead, static_cast<unsigned long long>(crc64(lastComponent(target))));
    return text;
}

unsigned randomPart() {
    unsigned value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
    static std::atomic<unsigned> counter{0};
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<unsigned>(now) ^ (counter.fetch_add(1) * 0x9e3779b9u);
}

// The one sweep of private names, over the folder of `path`.
int sweepFolderOf(const std::string& path, const confined::LeftoverMatch& match) {
    const std::string folder = folderPartOf(path);
    int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    int removed = confined::removeWhatEndedProcessesLeft(dirFd, match);
    ::close(dirFd);
    return removed;
}

// The form of `forms` that `name` has past `from`: "<stamp>.<tag><after>" exactly, the stamp
// read into `owner`; `fullOnly` takes the stamp with the incarnation alone.
confined::Made scratchForm(const std::string& name, size_t from, std::initializer_list<Scratch> forms,
                           ownerstamp::Owner& owner, bool fullOnly) {
    const size_t dot = name.find('.', from);
    if (dot == std::string::npos) return confined::Made::Nothing;
    for (const Scratch& form : forms) {
        const size_t tag = strlen(form.tag), after = strlen(form.after);
        if (name.size() == dot + 1 + tag + after && name.compare(dot + 1, tag, form.tag) == 0 &&
            name.compare(dot + 1 + tag, after, form.after) == 0 &&
            ownerstamp::parse(name.substr(from, dot - from), owner) && (!fullOnly || owner.bits > 0))
            return form.kind;
    }
    return confined::Made::Nothing;
}

// The names of builds before: "<leaf>.<stamp>.<tag><after>" of `forms`, either stamp.
confined::LeftoverMatch olderForms(const std::string& leaf, std::initializer_list<Scratch> forms) {
    return [leaf, forms](const std::string& name, ownerstamp::Owner& owner, std::string&) {
        if (name.size() <= leaf.size() || name.compare(0, leaf.size(), leaf) != 0 || name[leaf.size()] != '.')
            return confined::Made::Nothing;
        return scratchForm(name, leaf.size() + 1, forms, owner, false);
    };
}

} // namespace

std::string privateNameAs(const std::string& target, unsigned pid, unsigned long long incarnation,
                          unsigned random) {
    char rest[48];
    snprintf(rest, sizeof rest, "%08x.%016llx.%08x%s", pid, incarnation, random, kTail);
    return folderPartOf(target) + leadFor(target) + rest;
}

std::string privateNameFor(const std::string& target) {
    return privateNameAs(target, static_cast<unsigned>(::getpid()), ownIncarnation(), randomPart());
}

int removeStalePrivateFiles(const std::vector<std::string>& targets) {
    if (targets.empty()) return 0;
    // Every lead is as long: a name's own lead finds its target at once, however many there are.
    std::unordered_map<std::string, size_t> leads;
    for (size_t i = 0; i < targets.size(); ++i) leads.emplace(leadFor(targets[i]), i);
    const size_t leadLength = leads.begin()->first.size();
    return sweepFolderOf(targets.front(), [&](const std::string& name, ownerstamp::Owner& owner, std::string& madeFor) {
        if (name.size() != kNameLength) return confined::Made::Nothing;
        const auto which = leads.find(name.substr(0, leadLength));
        if (which == leads.end()) return confined::Made::Nothing;
        // "<8 hex>.<16 hex>.<8 hex>.tmp", lower-case, as privateNameAs writes it and nothing else.
        const size_t at = leadLength;
        if (!lowerHex(name, at, 8) || name[at + 8] != '.' || !lowerHex(name, at + 9, 16) || name[at + 25] != '.' ||
            !lowerHex(name, at + 26, 8) || name.compare(at + 34, std::string::npos, kTail) != 0)
            return confined::Made::Nothing;
        const unsigned long long incarnation = std::stoull(name.substr(at + 9, 16), nullptr, 16);
        owner.pid = long(std::stoul(name.substr(at, 8), nullptr, 16));
        owner.incarnation = incarnation;
        owner.bits = incarnation == 0 ? 0 : 64;
        madeFor = targets[which->second];
        return confined::Made::File;
    });
}

// ---- Scratch names beside a shared name. ----

std::string make(const std::string& path, const char* tag) {
    return folderPartOf(path) + leadFor(lastComponent(path)) + ownerstamp::next(0) + "." + tag;
}

int removeDead(const std::string& path, std::initializer_list<Scratch> forms) {
    const std::string lead = leadFor(lastComponent(path));
    return sweepFolderOf(path, [&](const std::string& name, ownerstamp::Owner& owner, std::string&) {
        if (name.compare(0, lead.size(), lead) != 0) return confined::Made::Nothing;
        return scratchForm(name, lead.size(), forms, owner, true);
    });
}

std::vector<std::string> scratchNames(const std::string& path, std::initializer_list<Scratch> forms) {
    std::vector<std::string> names;
    const std::string lead = leadFor(lastComponent(path));
    const confined::LeftoverMatch older = olderForms(lastComponent(path), forms);
    // Matched and noted, never taken: the match answers that nothing is ours to remove.
    sweepFolderOf(path, [&](const std::string& name, ownerstamp::Owner& owner, std::string& madeFor) {
        const bool current = name.compare(0, lead.size(), lead) == 0 &&
                             scratchForm(name, lead.size(), forms, owner, true) != confined::Made::Nothing;
        if (current || older(name, owner, madeFor) != confined::Made::Nothing) names.push_back(name);
        return confined::Made::Nothing;
    });
    return names;
}

int removeOlderDead(int folderFd, const std::string& leaf, std::initializer_list<Scratch> forms) {
    return confined::removeWhatEndedProcessesLeft(folderFd, olderForms(leaf, forms));
}

int removeOlderDead(const std::string& path, std::initializer_list<Scratch> forms) {
    return sweepFolderOf(path, olderForms(lastComponent(path), forms));
}

int createFile(const std::string& path, const char* tag, mode_t mode, std::string& out) {
    // The counter makes each name new within the process; a name a dead process of the same pid
    // left is passed over.
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = make(path, tag);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            out = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

int makeFolder(const std::string& path, const char* tag, std::string& out) {
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = make(path, tag);
        if (::mkdir(name.c_str(), 0700) == 0) {
            out = name;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int takeModeOf(const std::string& model, const std::string& target) {
    struct stat st;
    if (::stat(model.c_str(), &st) != 0) return errno;
    int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = 0;
    // The owner first: a change of owner may clear set-id bits that the mode then restores.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        if (errno != EPERM) e = errno;
        ::fchown(fd, -1, st.st_gid); // the group alone, where the process is in it
    }
    mode_t mode = st.st_mode & 07777;
    struct stat made;
    if (::fstat(fd, &made) != 0) {
        e = errno;
        mode &= 0700;
    } else {
        // Bits meant for another owner or group are not given to the ones the file has instead.
        if (made.st_uid != st.st_uid) mode &= ~mode_t(S_ISUID);
        if (made.st_gid != st.st_gid) mode &= ~mode_t(S_ISGID | 0070);
    }
    if (::fchmod(fd, mode) != 0) e = errno;
    ::close(fd);
    return e;
}

} // namespace privatenames
