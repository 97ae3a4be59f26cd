#include "site/ApplicationId.h"

#include <ctime>

namespace rysite {

ApplicationTable& ApplicationTable::instance() {
    static ApplicationTable table;
    return table;
}

} // namespace rysite

ApplicationId::ApplicationId(unsigned int orbGridId, unsigned int appId)
    : found_(rysite::ApplicationTable::instance().find(orbGridId, appId, record_)) {}

std::unique_ptr<RYNamedEntity> ApplicationId::part(const std::string& name) const {
    if (!found_) return nullptr;
    return std::make_unique<RYNamedEntity>(name);
}

std::unique_ptr<RYNamedEntity> ApplicationId::getClient() const { return part(record_.client); }
std::unique_ptr<RYNamedEntity> ApplicationId::getApplicationType() const { return part(record_.appType); }
std::unique_ptr<RYNamedEntity> ApplicationId::getInstance() const {
    return record_.instance.empty() ? nullptr : part(record_.instance);
}
std::unique_ptr<RYNamedEntity> ApplicationId::getBackupSet() const { return part(record_.backupSet); }
std::unique_ptr<RYNamedEntity> ApplicationId::getSubclient() const { return part(record_.subclient); }

int ApplicationId::isInstanceAvailable(bool& available) const {
    if (!found_) return 2;
    available = !record_.instance.empty();
    return 0;
}

char* RY_ctime(unsigned long long seconds, char* buffer) {
    time_t t = static_cast<time_t>(seconds);
    return buffer ? ctime_r(&t, buffer) : nullptr;
}
