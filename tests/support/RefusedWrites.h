// A writer's scenario run with a write refused at each of its calls while the process lives on,
// as a disk without room refuses it and later has room again: the fault kind beside a death at
// each call and a power cut at each call. Refusals go through the storage-fault hook
// (base/StorageFaults.h), so they reach the files written through the platform's file classes.
//
// And a real full disk where the test may make one: a small memory file system mounted for the
// test (root only); elsewhere the row is skipped with the reason.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace idxtest {

// How long the disk stays without room once the first write was refused.
enum class Room {
    AgainAtOnce, // that one write is refused, the next finds room
    NeverAgain,  // every later write of the scenario is refused
};
const char* roomName(Room room);

struct RefusedWriteCase {
    long call;  // the counted call from which writes are refused
    Room room;
    long refused; // writes refused in the run
};

// Counts the calls of one clean run of `scenario` (after `prepare`), then for each call k of it
// and each Room: prepare(), refuse writes from call k on (ENOSPC; with growthOnly only the writes
// that grow a file), scenario(), room again and the hook off, then check(case). The scenario runs
// in this process and must not stop at a failed call's result; check compares what it left with
// the live state. Returns the number of cases run.
long refuseAtEachCall(const std::function<void()>& prepare, const std::function<void()>& scenario,
                      const std::function<void(const RefusedWriteCase&)>& check, bool growthOnly = false);

// A memory file system of `bytes` mounted at a fresh folder for the life of the object, so that
// a test meets a real full disk (short writes included). Made only as root; `reason` says why not.
class SmallVolume {
public:
    explicit SmallVolume(size_t bytes);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::string& path() const { return path_; }
    // Fills what is left of the volume with a ballast file; room() removes it.
    void fill();
    // The same, the ballast then giving `bytes` back.
    void fillLeaving(uintmax_t bytes);
    void room();

private:
    std::string path_, reason_;
    bool mounted_ = false;
};

} // namespace idxtest
