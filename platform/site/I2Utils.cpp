/*
 * Attaches sessions to services and remote libraries, and converts domain ids, backup levels and
 * texts to the forms the index client uses. The power-on and online checks go through two
 * process-wide hooks. One mutex guards both and is held only while a hook is copied or replaced,
 * not while it runs.
 */
#include "site/I2Utils.h"

#include "base/GetObjectGuid.h"
#include "site/RYOrbGrid.h"

#include <mutex>

namespace I2 {

namespace {

std::mutex hookMutex;
Utils::PowerOnHook powerOnHook;
Utils::VmOnlineHook vmOnlineHook;

} // namespace

COzError Utils::GetIdxSrvrSession(const std::string&, int, const std::string& mangledName, CRyNetwork& session) {
    // Only the mangled name selects the target; the database and engine type are not read.
    session.Reset();
    return session.Attach_RemoteService(mangledName.c_str(), kIndexServerService, "", kAttachTimeoutSec);
}

COzError Utils::GetLMSession(const std::string& mangledName, CRyNetwork& session) {
    session.Reset();
    return session.Attach_RemoteService(mangledName.c_str(), kLogManagerService, "", kAttachTimeoutSec);
}

COzError Utils::PowerOn_And_AttachToRemoteDLL(CRyNetwork& session, const rysExecuteRemoteDllType& library,
                                              const std::string& host, const std::string& requester, bool* aborted,
                                              int timeoutSec) {
    // The hook is copied under the lock and run outside it, so a slow power-on blocks no other
    // caller and a hook may itself set a hook without deadlock.
    PowerOnHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = powerOnHook;
    }
    if (hook) {
        int result = hook(host);
        // The hook's result becomes the error number, and no attach is tried.
        if (result != 0)
            return FXErrorUtil::ErrorErrNo(FX_HERE, result, "failed to power on [%s]", host.c_str());
    }
    return session.Attach_RemoteDLL(host.c_str(), library, requester.c_str(), timeoutSec, aborted);
}

std::string Utils::FormBackupSetAndDbName(const std::string& backupSet, const std::string& database) {
    return backupSet + ":" + database;
}

void Utils::setPowerOnHook(PowerOnHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    powerOnHook = std::move(hook);
}

bool Utils::IsPowerManagedVMOnline(const std::string& client, bool& online, int, int, void*) {
    VmOnlineHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = vmOnlineHook;
    }
    // Cleared first, so that without a hook the caller does not keep an old value. The return
    // value is the hook's own answer, separate from online.
    online = false;
    return hook ? hook(client, online) : false;
}

void Utils::setVmOnlineHook(VmOnlineHook hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    vmOnlineHook = std::move(hook);
}

} // namespace I2

namespace I2 {

unsigned long Utils::OrbGridIdMapper::idToNumber(unsigned long orbGridId) {
    unsigned long number = 0;
    // Id 0 is not looked up, and a failed lookup also gives 0, so the caller cannot tell the two
    // apart.
    if (orbGridId == 0 || RYOrbGrid(orbGridId).getOrbGridNumber(number, nullptr) != 0) return 0;
    return number;
}

int Utils::ConvertoIdxBkpType(unsigned int bkpLevel, bool snapIndex, unsigned long long) {
    int type = 0;
    switch (bkpLevel) {
    case 1: type = 1; break;
    case 2: type = 2; break;
    case 4: type = 3; break;
    case 64: case 128: type = 4; break;
    default: type = 0; break;
    }
    // The types stay below 0x10, so the snapshot bit does not disturb them: level 4 with a
    // snapshot index gives 3 | 0x10 = 0x13.
    return snapIndex ? type | kSnapIndexBkpType : type;
}

} // namespace I2

int GetGUID(const char* text, size_t length, std::string& out) {
    // A null text counts as empty whatever the length. Otherwise exactly length bytes are taken,
    // so the text needs no terminator and may contain zero bytes.
    std::string source = text ? std::string(text, length) : std::string();
    return GetObjectGuid(source, 0, '_', out).IsError() ? -1 : 0;
}
