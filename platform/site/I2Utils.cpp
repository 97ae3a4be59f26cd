#include "site/I2Utils.h"

COzError I2::Utils::PowerOn_And_AttachToRemoteDLL(CRyNetwork& session, const rysExecuteRemoteDllType& library,
                                                  const char* mangledHost, const char* ownName, bool* aborted,
                                                  int timeoutSec) {
    COzError err = session.Attach_RemoteDLL(mangledHost, library, ownName, timeoutSec, aborted);
    return err.IsError() ? err.Push(FX_HERE) : err;
}
