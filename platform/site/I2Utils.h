// Utilities of the index client: sessions to a media server's index server and log manager,
// the attach to its remote index library (powering the machine on first where it is power
// managed), and the index database name.
#pragma once

#include "base/COzError.h"
#include "base/RyCriticalSection.h"
#include "net/CRyNetwork.h"

#include <cstdint>
#include <functional>
#include <string>

namespace I2 {

class Utils {
public:
    // The services of a media server that the sessions reach.
    static constexpr const char* kIndexServerService = "IdxServer";
    static constexpr const char* kLogManagerService = "LogManager";
    static constexpr int kAttachTimeoutSec = 120;

    // Attaches `session` to the index server of the media server named by its mangled name,
    // for the index database `database` ("backupSet:db") of the engine type.
    static COzError GetIdxSrvrSession(const std::string& database, int engineType, const std::string& mangledName,
                                      CRyNetwork& session);
    // Attaches `session` to the log manager of the media server.
    static COzError GetLMSession(const std::string& mangledName, CRyNetwork& session);
    // Powers the machine on (through the hook, when one is set) and attaches `session` to its
    // remote library.
    static COzError PowerOn_And_AttachToRemoteDLL(CRyNetwork& session, const rysExecuteRemoteDllType& library,
                                                  const std::string& host, const std::string& requester,
                                                  bool* aborted, int timeoutSec);
    // "backupSet:database".
    static std::string FormBackupSetAndDbName(const std::string& backupSet, const std::string& database);

    // The power-on of a power-managed machine, which the platform does not do here: a hook that
    // tests set (null: nothing to do). A non-zero result fails the attach.
    using PowerOnHook = std::function<int(const std::string& host)>;
    static void setPowerOnHook(PowerOnHook hook);

    // Whether the power-managed virtual machine of `client` is online. The platform's answer
    // comes from a hook that tests set (null: false, not online); the two numbers and the job
    // client belong to the platform's signature and are handed to the hook unread.
    using VmOnlineHook = std::function<bool(const std::string& client, bool& online)>;
    static bool IsPowerManagedVMOnline(const std::string& client, bool& online, int attempts, int timeoutSec,
                                       void* jobClient);
    static void setVmOnlineHook(VmOnlineHook hook);

    // Domain ids to domain numbers as the management database maps them (site/RYOrbGrid.h).
    class OrbGridIdMapper {
    public:
        // The domain number of an id, 0 when none.
        unsigned long idToNumber(unsigned long orbGridId);
    };

    // The index-version-2 backup type of a backup level. Ours: full (1) 1, incremental (2) 2,
    // differential (4) 3, synthetic full (64, 128) 4, any other level 0; a snapshot index adds
    // kSnapIndexBkpType. The option flags belong to the platform's signature and change nothing.
    static constexpr int kSnapIndexBkpType = 0x10;
    static int ConvertoIdxBkpType(unsigned int bkpLevel, bool snapIndex, unsigned long long options);

    // The registry and on-disk identity of an index cache and its disk use (site/IndexCacheGuid.h).
    class TCacheGuidHelper;
    class TIndexCacheStats;

    // A source of sequence numbers for the process: 1, 2, 3, ... under its own lock.
    class SequenceNumber {
    public:
        SequenceNumber() = default;
        ~SequenceNumber() = default;
        SequenceNumber(const SequenceNumber&) = delete;
        SequenceNumber& operator=(const SequenceNumber&) = delete;

        uint64_t getSequenceNumber() {
            RyCriticalSectionLock hold(&lock_);
            return ++last_;
        }

    private:
        RyCriticalSection lock_;
        uint64_t last_ = 0;
    };
};

} // namespace I2

// The GUID text derived from the first `length` bytes of `text` (the same text always gives the
// same GUID; base/GetObjectGuid.h). 0 on success.
int GetGUID(const char* text, size_t length, std::string& out);
