// Who made a file that stands under a private name beside a shared one, so that a later process
// can tell whether its maker has ended and remove what it left.
//
// A process is named by its id and its incarnation: its process id namespace and a hash of the
// machine's boot and the process's start time. A process that later gets the same id in the
// same namespace (a restarted service often does) has another incarnation, so it neither takes a
// dead process's name for its own nor a live process's for a dead one's. A name made in another
// namespace (another container sharing the folder) stays: its id names another process here, or
// none, whether or not its maker lives. The stamp that names carry:
//     <pid> "-" <8 hex: incarnation> "-" <n>      (n counts the names of the process)
// Names made before the incarnation was written ("<pid>-<n>"), and those still made where the
// longer stamp would not fit a folder entry, are judged by the id alone: such a name of a live
// process's id stays, this process's own included, as nothing tells whose it is.
#pragma once

#include <string>

namespace ownerstamp {

// The owner a name tells of.
struct Owner {
    long pid = 0;
    unsigned long long incarnation = 0;
    int bits = 0;   // of the incarnation the name holds: 0 (none, judged by the id), 32 or 64
};

// This process's incarnation (0 where the system shows none); a child forked later has its own.
unsigned long long ownIncarnation();

// Whether the process the owner names has ended. Conservative: a process that cannot be seen but
// answers a signal check (another user's, where processes of others are hidden) is alive.
bool gone(const Owner& owner);

// The stamp of a new name of this process. `around`: the characters of the name beside the
// stamp; where the full stamp would take the name past a folder entry's limit, the older form,
// so every name that fitted before still fits.
std::string next(size_t around);

// The stamp a process of that id and incarnation writes for its n-th name (incarnation 0: the
// older form). For tests that stand in for another process.
std::string textAs(long pid, unsigned long long incarnation, unsigned long n);

// Reads a stamp of either form that is the whole of `text`: false for anything else.
bool parse(const std::string& text, Owner& owner);

} // namespace ownerstamp
