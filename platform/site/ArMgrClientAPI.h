// The archive-manager client: the central management server's view of archive files and the
// media servers that hold them. So far it answers the central server's time.
#pragma once

class ArMgrClientAPI {
public:
    ArMgrClientAPI() = default;

    // 0 with the central management server's time in seconds since 1970; a non-zero code when
    // the server cannot say.
    int getHelmhostTime(unsigned long& time);
};

namespace rysite {

// The central server's clock as this site answers it: the platform clock, unless a test fixed
// the time or made the question fail. Process-wide.
class HelmhostClock {
public:
    // Answers this time from now on.
    static void setTime(unsigned long seconds);
    // Answers the non-zero code from now on.
    static void setFailure(int code);
    // Follows the platform clock again.
    static void reset();
};

} // namespace rysite
