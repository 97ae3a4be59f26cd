// RestoreArbiter: the restore process hands it every restore message. On the first start
// message (once enabled) it decides, through the file RESTORE_ARBITER_BASENAME in the index
// cache base shared by all restores of the machine, whether this restore builds its index cache
// folder or leaves it to other live restores holding the same folder (or to a filtered copy
// fetched from the central server); on the wait message it waits for those restores to end.
//
// The arbiter file: one line per restore, "<pid> <orbGrid>/<app>/<time stamp>" (the last three
// components of the folder's path), at most 255 characters; lines of dead processes are dropped
// at the next arbitration. Every process reads and rewrites it under an exclusive whole-file
// lock. Kept as they are: a reused process id makes a dead restore look alive, and a component
// counts as numeric when it begins with digits ("12abc").
#pragma once

#include "icommon/TDebuggable.h"
#include "restorearbiter/RestoreRecords.h"

#include <string>
#include <vector>

// The arbiter file's name: "RestoresInProgress".
extern const char* RESTORE_ARBITER_BASENAME;

// Restore message codes the arbiter acts on.
constexpr uint64_t kRestoreMsgStart = 0x18000002;
constexpr uint64_t kRestoreMsg04 = 0x18000004;
constexpr uint64_t kRestoreMsgWait = 0x1800000C;
constexpr uint64_t kRestoreMsgEnable = 0x1800000E;
constexpr uint64_t kRestoreMsg0F = 0x1800000F;
constexpr uint64_t kRestoreMsg95 = 0x18000095;

// Restore option bits: arbitration needs kRestoreOptArbitrate and neither of the other two.
constexpr uint64_t kRestoreOptArbitrate = 0x100;
constexpr uint64_t kRestoreOptNoArbiter1 = 0x40;
constexpr uint64_t kRestoreOptNoArbiter2 = 0x4000000;

constexpr unsigned long kRestoreArbiterLockSec = 300;
constexpr unsigned long kRestoreArbiterWaitSec = 604800;
constexpr unsigned long kRestoreArbiterCheckSec = 10;
constexpr unsigned long kRestoreArbiterProgressSec = 300;
// The longest index cache folder path and arbiter file path taken.
constexpr size_t kRestoreArbiterMaxPath = 1026;
// The longest line of the arbiter file.
constexpr size_t kRestoreArbiterMaxLine = 255;

class RestoreArbiter : public TDebuggable {
public:
    // The flags are the restore's: set (non-zero) by its other threads when it failed, was
    // stopped, or its message handling is terminating. Any may be null. Read atomically.
    RestoreArbiter(int* failedFlag, int* stoppedFlag, int* terminatingFlag);

    // 0, or -1 when the arbitration (start message) or the wait (wait message) failed.
    // *handsOff: whether this restore leaves the index cache folder to others.
    int messageHandler(FSRInitData* initData, FSRSetParams* setParams, FSRSrcPath* srcPath, FclRestoreMsg* message,
                       bool* handsOff);
    // 1: another live restore holds the folder, or it was fetched; 0: this restore builds it
    // (its line is in the file now); -1 failure.
    int processArbiterFile(const char* cacheDir);
    // 0 when the others ended, the folder was fetched, or the restore failed, was stopped or is
    // terminating; -1 on a bad process id, with no others to wait for, or after the wait time.
    int waitForCompletion();
    // The file work's user switch; nothing to switch on this platform.
    bool indexCacheImpersonation() { return true; }
    void revertToSelf() {}

    bool isHandsOff() const { return handsOff; }
    bool isFetched() const { return fetched; }
    const std::vector<std::string>& otherRestores() const { return others; }

private:
    // Arbitration on the first start message: -1, 0 or 1 as processArbiterFile.
    int arbitrate(FSRSetParams* setParams);
    bool flagSet(int* flag) const;

    bool enabled;
    bool handsOff;
    bool firstStart;
    bool fetched;
    std::vector<std::string> others;
    int* failedFlag;
    int* stoppedFlag;
    int* terminatingFlag;
};
