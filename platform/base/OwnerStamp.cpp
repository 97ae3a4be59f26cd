#include "base/OwnerStamp.h"

#include "base/COzCRC64.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ownerstamp {

namespace {

constexpr unsigned long long kShortMask = 0xffffffffULL;
// The lowest number the system gives a process id namespace (that of the machine's first).
constexpr unsigned long long kFirstNamespace = 0xeffffffcULL;

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The start time of a process (field 22 of its stat line, after the command in parentheses),
// or empty when the process is not there.
std::string startTimeOf(long pid) {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::string();
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n)
        if (n == 22) return field;
    return std::string();
}

// The hash of a process's start time on this boot of the machine; 0 when it is not seen.
unsigned long long startHashOf(long pid) {
    static const std::string boot = readText("/proc/sys/kernel/random/boot_id");
    std::string start = startTimeOf(pid);
    if (start.empty()) return 0;
    const std::string text = boot + "/" + start;
    COzCRC64 crc;
    crc.UpdateCRC64(text.data(), text.size());
    unsigned long long value = crc.GetCRC64() & kShortMask;
    return value == 0 ? 1 : value;
}

// What this process found of itself, kept for the process that found it. A forked child forgets
// it: a child of the first process of a namespace that started another namespace has the same id
// there, but another namespace and start time.
std::atomic<long> namespaceFoundBy{0}, incarnationFoundBy{0};
const int forgottenInChildren = ::pthread_atfork(nullptr, nullptr, [] {
    namespaceFoundBy.store(0);
    incarnationFoundBy.store(0);
});

// The process id namespace of this process (its inode), 0 where the system shows none. Two
// containers sharing a folder often run their services under one small id: the id and start
// time a sweeper sees for a name of another namespace are another process's.
unsigned long long ownNamespace() {
    std::atomic<long>& ownerPid = namespaceFoundBy;
    static std::atomic<unsigned long long> ns{0};
    long pid = ::getpid();
    if (ownerPid.load() != pid) {
        struct stat st;
        ns.store(::stat("/proc/self/ns/pid", &st) == 0 ? (st.st_ino & kShortMask) : 0);
        ownerPid.store(pid);
    }
    return ns.load();
}

// An incarnation as names carry it: the namespace in the high half, the start time's hash in
// the low half; 0 when the process is not seen.
unsigned long long incarnationOf(long pid, unsigned long long ns) {
    const unsigned long long start = startHashOf(pid);
    return start == 0 ? 0 : (ns << 32) | start;
}

// The part of an incarnation a 32-bit stamp holds: 16 bits of each half; never 0, which stands
// for none.
unsigned long long shortOf(unsigned long long incarnation) {
    unsigned long long part = ((incarnation >> 16) & 0xffff0000ULL) | (incarnation & 0xffffULL);
    return part == 0 && incarnation != 0 ? 1 : part;
}

// The namespace half of an incarnation as a stamp of `bits` holds it.
unsigned long long namespaceOf(unsigned long long incarnation, int bits) {
    return bits >= 64 ? incarnation >> 32 : incarnation >> 16;
}

std::atomic<unsigned long> counter{0};

bool digits(const std::string& text, size_t from, size_t to, size_t most) {
    if (to <= from || to - from > most) return false;
    for (size_t i = from; i < to; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

} // namespace

unsigned long long ownIncarnation() {
    // Kept for the process that found it: a child forked later is another incarnation.
    std::atomic<long>& ownerPid = incarnationFoundBy;
    static std::atomic<unsigned long long> own{0};
    long pid = ::getpid();
    if (ownerPid.load() != pid) {
        own.store(incarnationOf(pid, ownNamespace()));
        ownerPid.store(pid);
    }
    return own.load();
}

bool gone(const Owner& owner) {
    if (owner.pid <= 0 || owner.pid > INT_MAX) return false;
    const bool self = owner.pid == ::getpid();
    const unsigned long long own = ownIncarnation();
    const auto asStamped = [&](unsigned long long incarnation) {
        return owner.bits >= 64 ? incarnation : shortOf(incarnation);
    };
    if (owner.bits > 0 && owner.incarnation != 0 && own != 0) {
        const unsigned long long theirs = namespaceOf(owner.incarnation, owner.bits);
        if (theirs == namespaceOf(asStamped(own), owner.bits)) {
            // This process's own names are judged without a look at the system: a thread's fresh
            // name is never taken for a dead one's.
            unsigned long long now = self ? own : incarnationOf(owner.pid, ownNamespace());
            if (now != 0) return asStamped(now) != owner.incarnation;
        } else if (owner.bits < 64 || theirs >= kFirstNamespace) {
            // A name of another namespace: its id names another process here, or none, whether
            // or not its maker lives, so it stays. A full incarnation whose high half no
            // namespace has was written before namespaces were: judged by the id alone.
            return false;
        }
    }
    if (self) return false;
    return ::kill(pid_t(owner.pid), 0) != 0 && errno == ESRCH;
}

std::string textAs(long pid, unsigned long long incarnation, unsigned long n) {
    char text[64];
    if (incarnation == 0) snprintf(text, sizeof text, "%ld-%lu", pid, n);
    else snprintf(text, sizeof text, "%ld-%08llx-%lu", pid, shortOf(incarnation), n);
    return text;
}

std::string next(size_t around) {
    const long pid = ::getpid();
    const unsigned long n = counter.fetch_add(1);
    std::string stamp = textAs(pid, ownIncarnation(), n);
    if (around + stamp.size() > NAME_MAX) stamp = textAs(pid, 0, n);
    return stamp;
}

bool parse(const std::string& text, Owner& owner) {
    const size_t first = text.find('-');
    const size_t last = text.rfind('-');
    if (first == std::string::npos || !digits(text, 0, first, 10) || !digits(text, last + 1, text.size(), 20))
        return false;
    Owner read;
    read.pid = std::strtol(text.c_str(), nullptr, 10);
    if (read.pid <= 0 || read.pid > INT_MAX) return false;
    if (first != last) {
        // "<pid>-<8 lower-case hex>-<n>"
        if (last - first - 1 != 8 || text.find_first_not_of("0123456789abcdef", first + 1) != last) return false;
        read.incarnation = std::strtoull(text.c_str() + first + 1, nullptr, 16);
        read.bits = read.incarnation == 0 ? 0 : 32;
    }
    owner = read;
    return true;
}

} // namespace ownerstamp
