// Management-database view of one application (a subclient of a client's agent), as the
// site description defines it.
#pragma once

#include "site/RYClient.h"
#include "site/RYNamedEntity.h"
#include "site/RYOrbGrid.h"
#include "site/SiteTable.h"

#include <memory>
#include <string>
#include <utility>

namespace rysite {

struct ApplicationRecord {
    std::string client;
    std::string appType;
    std::string instance;   // empty: the agent has no instance level
    std::string backupSet;
    std::string subclient;
    // Optional ids of the description; empty when not described.
    std::string appTypeNumber = {};
    std::string instanceId = {};
    std::string backupSetId = {};
    std::string subclientGuid = {};
    std::string backupSetGuid = {};
    std::string tranLog = {};   // "1": a transaction-log subclient; empty or "0": not
};

// The applications the site knows, by (domain id, application id). Described in the section
// "Applications", one value an application:
//   <domain id>:<application id>=<client>|<agent type>|<instance>|<backup set>|<subclient>
//       [|<agent type number>[|<instance id>[|<backup set id>[|<subclient GUID>
//       [|<backup set GUID>[|<transaction-log subclient: 1>]]]]]]
// with an empty instance for an agent without that level. A number or GUID left out (or
// empty) is unknown: the views that report it then fail.
class ApplicationTable : public SiteTable<std::pair<unsigned int, unsigned int>, ApplicationRecord> {
public:
    static ApplicationTable& instance();
    void put(unsigned int orbGridId, unsigned int appId, const ApplicationRecord& record) {
        SiteTable::put({orbGridId, appId}, record);
    }
    void erase(unsigned int orbGridId, unsigned int appId) { SiteTable::erase({orbGridId, appId}); }
    bool find(unsigned int orbGridId, unsigned int appId, ApplicationRecord& out) const {
        return SiteTable::find({orbGridId, appId}, out);
    }

private:
    ApplicationTable();
};

} // namespace rysite

// A named entity with a number: the agent type, an instance or a backup set. The id is 0 when
// the description gives none.
class RYIdEntity : public RYNamedEntity {
public:
    RYIdEntity(std::string name, unsigned long id) : RYNamedEntity(std::move(name)), id_(id) {}
    unsigned long getId() const { return id_; }
    unsigned long getAppTypeId() const { return id_; }

private:
    unsigned long id_;
};

// The backup set of an application: its name, id (0 when not described) and GUID.
class BackupSet : public RYIdEntity {
public:
    BackupSet(std::string name, unsigned long id, std::string guid)
        : RYIdEntity(std::move(name), id), guid_(std::move(guid)) {}
    // 0 with the GUID text; 2 (text untouched) when the description gives none.
    int getGUIDStr(std::string& guid, RYDbContext* context) const;
    unsigned long getBackupSetId() const { return getId(); }

private:
    std::string guid_;
};

// The subclient of an application and its GUID (empty when the description gives none).
class Subclient : public RYNamedEntity {
public:
    Subclient(std::string name, std::string guid, unsigned int orbGridId = 0, unsigned int appId = 0)
        : RYNamedEntity(std::move(name)), guid_(std::move(guid)), key_(orbGridId, appId) {}
    // The subclient of an application id in whichever domain describes it first (domain order).
    explicit Subclient(unsigned long appId);
    std::string getGUIDStr() const { return guid_; }
    // 0 with the GUID text; 2 (text untouched) when the description gives none.
    int getGUIDStr(std::string& guid, RYDbContext* context) const;
    // 0 with the release of the subclient's client (site/RYClient.h); 2 when unknown.
    int getClientVersion(unsigned long& release, RYDbContext* context) const;
    // 0 with whether the subclient is a transaction-log subclient; 2 for an unknown subclient.
    int isTranLogSubclient(bool& tranLog, RYDbContext* context) const;
    // 0 with the address of the web server that takes the subclient's document feed (which may
    // be empty) when the site names one (site/SubclientWebServer.h), else 2.
    int getBrinkWebServerUrl(std::string& url) const;

private:
    std::string guid_;
    std::pair<unsigned int, unsigned int> key_; // domain id, application id
    bool found_ = true;
};

// Whether an agent type number is one of the Unix file-system backup-set types. Ours: the
// type numbers 28, 29, 30, 31, 88, 89 and 90.
bool IsUnixFsBackupSetType(unsigned long appType);
// Whether an agent type number is a file-system type: the Unix file-system types above and
// the Windows file-system type 33.
bool isFileSystemAppType(unsigned long appType);

class ApplicationId {
public:
    ApplicationId(unsigned int orbGridId, unsigned int appId);

    // 0 when the application exists.
    int getApplicationId() const { return found_ ? 0 : 2; }
    // The parts of the application's name path, or none. The client view is the client's own
    // view (ids, platform code); the type, instance and backup-set views carry their numbers.
    // The application's domain; none when the application or its domain is unknown.
    std::unique_ptr<RYOrbGrid> getOrbGrid(RYDbContext* context = nullptr) const;
    std::unique_ptr<RYClient> getClient(RYDbContext* context = nullptr) const;
    std::unique_ptr<RYIdEntity> getApplicationType(RYDbContext* context = nullptr) const;
    std::unique_ptr<RYIdEntity> getInstance(RYDbContext* context = nullptr) const;
    std::unique_ptr<BackupSet> getBackupSet(RYDbContext* context = nullptr) const;
    std::unique_ptr<Subclient> getSubclient(RYDbContext* context = nullptr) const;
    int isInstanceAvailable(bool& available) const;
    // The agent type number: 0 when known, else non-zero with the last error set.
    int getAppType(unsigned long& type, RYDbContext* context = nullptr) const;

    // The last failure of a view call (0 for none) and its text.
    int getLastError() const { return lastError_; }
    std::string getErrorString() const { return errorString_; }

private:
    void fail(int code, const std::string& text) const {
        lastError_ = code;
        errorString_ = text;
    }
    rysite::ApplicationRecord record_; // filled by the constructor's look-up: declared first
    bool found_;
    unsigned int orbGridId_;
    unsigned int appId_;
    mutable int lastError_ = 0;
    mutable std::string errorString_;
};

// ctime text of a time in seconds into a caller buffer of at least 26 bytes; null on failure.
char* RY_ctime(unsigned long long seconds, char* buffer);
