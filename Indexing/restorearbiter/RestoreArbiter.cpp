// The arbiter's message hook and its wait for the other restores of the same folder.
#include "restorearbiter/RestoreArbiter.h"

#include "base/RyClock.h"
#include "idxport/ZBCritSect.h"

const char* RESTORE_ARBITER_BASENAME = "RestoresInProgress";

RestoreArbiter::RestoreArbiter(int* failed, int* stopped, int* terminating)
    : enabled(false),
      handsOff(false),
      firstStart(true),
      fetched(false),
      failedFlag(failed),
      stoppedFlag(stopped),
      terminatingFlag(terminating) {
    setDebugPrefix("RESTOREARBITER");
}

bool RestoreArbiter::flagSet(int* flag) const {
    // Another thread of the restore sets it while this one waits.
    return flag && __atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0;
}

// A null message is treated as code 0 and, like an unlisted code, yields result 0 with hands-off
// false. The other restore messages repeat the decision stored by the first start message.
int RestoreArbiter::messageHandler(FSRInitData*, FSRSetParams* setParams, FSRSrcPath*, FclRestoreMsg* message,
                                   bool* handsOffOut) {
    bool out = false;
    int result = 0;
    switch (message ? message->code : 0) {
    case kRestoreMsgStart:
        if (firstStart) {
            int rc = arbitrate(setParams);
            if (rc < 0) result = -1;
            // A failure (-1) reports hands-off false together with the error result; only 1 hands
            // the folder over.
            out = rc == 1;
        } else {
            out = handsOff;
        }
        break;
    case kRestoreMsg04:
    case kRestoreMsg95:
    case kRestoreMsg0F:
        out = handsOff;
        break;
    case kRestoreMsgWait:
        if (handsOff) {
            result = waitForCompletion();
            out = true;
        }
        break;
    case kRestoreMsgEnable:
        enabled = true;
        break;
    default:
        break;
    }
    if (handsOffOut) *handsOffOut = out;
    return result;
}

int RestoreArbiter::arbitrate(FSRSetParams* setParams) {
    // Cleared before any check, so a first start that is skipped or fails still uses up the one
    // arbitration. The enable message therefore has to arrive before the first start message.
    firstStart = false;
    handsOff = false;
    fetched = false;
    unsigned long useIndexingV2 = 0;
    // A failed registry read counts as 0, which leaves arbitration possible.
    if (getRegistryNumber("nUSEINDEXINGV2", &useIndexingV2, "Ryd") != 0) useIndexingV2 = 0;
    if (useIndexingV2 != 0)
        debug(1, "**************************Using new Indexing layer*********************************");
    if (!setParams || !enabled || !(setParams->options & kRestoreOptArbitrate) ||
        (setParams->options & (kRestoreOptNoArbiter1 | kRestoreOptNoArbiter2)) || useIndexingV2 != 0)
        return 0;
    int rc = processArbiterFile(setParams->indexCacheDir.c_str());
    if (rc == 1) handsOff = true;
    return rc;
}

int RestoreArbiter::waitForCompletion() {
    const char* me = "RestoreArbiter::waitForCompletion";
    if (fetched) return 0;
    if (others.empty()) {
        debug(1, "%s: there are no pids of other restore(s)\n", me);
        return -1;
    }
    int completed = 0;
    // The time is counted in rounds, not read from a clock: 604800 / 10 gives at most 60480
    // rounds, and time spent on the checks themselves is not included.
    for (unsigned long elapsed = 0; elapsed < kRestoreArbiterWaitSec; elapsed += kRestoreArbiterCheckSec) {
        if (flagSet(failedFlag)) {
            debug(1, "%s: restore has failed - waiting stops\n", me);
            return 0;
        }
        if (flagSet(stoppedFlag)) {
            debug(1, "%s: restore has been stopped - waiting stops\n", me);
            return 0;
        }
        if (flagSet(terminatingFlag)) {
            debug(1, "%s: restore process messages is being terminated - waiting stops\n", me);
            return 0;
        }
        // Every round checks all the processes again, so the count starts over. Without this, one
        // ended restore out of two would be counted in two rounds and pass for both.
        completed = 0;
        for (size_t i = 0; i < others.size(); ++i) {
            ZBProcessId process;
            if (process.setIdString(others[i].c_str()) != 0) {
                debug(1, "%s: invalid pid string '%s' at subscript %d\n", me, others[i].c_str(), int(i));
                return -1;
            }
            int running = process.isRunning();
            if (running < 0) {
                // An unknown state is not added to the count, so the wait goes on until a later
                // check succeeds or the time runs out.
                debug(1, "%s: cannot check running status for pid '%s' - assuming it is running\n", me,
                      others[i].c_str());
            } else if (running == 0) {
                ++completed;
            } else if (elapsed != 0 && elapsed % kRestoreArbiterProgressSec == 0) {
                // With 10-second rounds this logs at 300, 600 and so on, every 30th round; 0 is
                // excluded because 0 % 300 is also 0.
                debug(1, "%s: restore with pid '%s' is still running - continue waiting\n", me, others[i].c_str());
            }
        }
        if (completed == int(others.size())) {
            debug(1, "%s: %d other restore(s) have completed - stop waiting\n", me, completed);
            return 0;
        }
        OZSLEEP(kRestoreArbiterCheckSec * 1000);
    }
    // The count comes from the last round, taken before its final sleep.
    debug(1, "%s: after waiting %lu seconds, %d out of %d other restore(s) have completed - timeout\n", me,
          kRestoreArbiterWaitSec, completed, int(others.size()));
    return -1;
}
