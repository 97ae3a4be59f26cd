// Management-database view of one application (a subclient of a client's agent), as the
// site description defines it.
#pragma once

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
};

// The applications the site knows, by (domain id, application id). Described in the section
// "Applications", one value an application:
//   <domain id>:<application id>=<client>|<agent type>|<instance>|<backup set>|<subclient>
// with an empty instance for an agent without that level. An agent type's number comes from
// the section "ApplicationTypes" (<agent type>=<number>), or is the type itself when that is
// a decimal number.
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

// A named entity of the view; getName returns 0 on success. An entity with a number of its
// own (an application type) gives it by getId, 0 when it has none.
class RYNamedEntity {
public:
    explicit RYNamedEntity(std::string name, unsigned long id = 0) : name_(std::move(name)), id_(id) {}
    virtual ~RYNamedEntity() = default;
    int getName(std::string& name) const {
        if (name_.empty()) return 1;
        name = name_;
        return 0;
    }
    unsigned long getId() const { return id_; }

private:
    std::string name_;
    unsigned long id_;
};

namespace rysite {
// The number of an agent type: the section "ApplicationTypes", or the type's own decimal text;
// 0 when neither gives one.
unsigned long applicationTypeNumber(const std::string& agentType);
} // namespace rysite

class ApplicationId {
public:
    ApplicationId(unsigned int orbGridId, unsigned int appId);

    // 0 when the application exists.
    int getApplicationId() const { return found_ ? 0 : 2; }
    // The parts of the application's name path, or none.
    std::unique_ptr<RYNamedEntity> getClient() const;
    std::unique_ptr<RYNamedEntity> getApplicationType() const;
    std::unique_ptr<RYNamedEntity> getInstance() const;
    std::unique_ptr<RYNamedEntity> getBackupSet() const;
    std::unique_ptr<RYNamedEntity> getSubclient() const;
    int isInstanceAvailable(bool& available) const;

private:
    std::unique_ptr<RYNamedEntity> part(const std::string& name) const;
    rysite::ApplicationRecord record_; // filled by the constructor's look-up: declared first
    bool found_;
};

// ctime text of a time in seconds into a caller buffer of at least 26 bytes; null on failure.
char* RY_ctime(unsigned long long seconds, char* buffer);
