// Index client utilities of the platform (I2::Utils): sessions to a media server's index side.
#pragma once

#include "base/COzError.h"
#include "net/CRyNetwork.h"

namespace I2 {

class Utils {
public:
    // Attaches the session to the remote library the descriptor names on the media server
    // `mangledHost`, waiting at most timeoutSec seconds. A power-managed media server would be
    // powered on first; the site has none, so this is the attach alone. `aborted` is set when
    // the wait ran out.
    static COzError PowerOn_And_AttachToRemoteDLL(CRyNetwork& session, const rysExecuteRemoteDllType& library,
                                                  const char* mangledHost, const char* ownName, bool* aborted,
                                                  int timeoutSec);
};

} // namespace I2
