// How far a look-up session goes with acknowledgements of code 0. A media server acknowledges a
// look-up request once, anywhere among its replies: among the batches, where the look-up reads
// it, or after the last batch, where the next request's check reads it. A peer that keeps
// acknowledging must not hold the session, so both reads take them against one bound, kept by
// the session for the request last sent:
//   - at most kMaxAcks acknowledgements of the request are taken;
//   - none once the reply wait has run out. The wait runs from the request and from each
//     message that came (a batch or an acknowledgement), and the read before the next request
//     starts it again (what waits there came long ago).
// A reader that meets an acknowledgement past the bound treats the session as out of step: what
// the peer sends is not the answer of any request.
#pragma once

#include "base/RyClock.h"

#include <algorithm>
#include <cstdint>

class LookupAckBound {
public:
    static constexpr int kMaxAcks = 64;

    // A new request: no acknowledgement taken yet; its reply wait starts now.
    void startRequest(int waitSec) {
        taken_ = 0;
        restartWait(waitSec);
    }
    // A message came, or a read begins before the next request: the wait starts again.
    void restartWait(int waitSec) {
        deadlineMs_ = ryclock::nowMs() + int64_t(waitSec) * 1000;
    }
    // One more acknowledgement of code 0: false when it is past the count or the wait ran out.
    bool take() { return ++taken_ <= kMaxAcks && leftMs() > 0; }
    // Clock milliseconds left of the wait, 0 once it has run out.
    int64_t leftMs() const { return std::max<int64_t>(0, deadlineMs_ - ryclock::nowMs()); }
    // The same in whole seconds, rounded up, for receives counted in seconds.
    int leftSec() const { return int((leftMs() + 999) / 1000); }
    int taken() const { return taken_; }

private:
    int taken_ = 0;
    int64_t deadlineMs_ = 0;
};
