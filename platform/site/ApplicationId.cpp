#include "site/ApplicationId.h"

#include <ctime>

namespace rysite {

namespace {

bool readId(const std::string& text, unsigned int& id) {
    unsigned long value = 0;
    if (!readDecimal(text, value) || value > 0xFFFFFFFFul) return false;
    id = static_cast<unsigned int>(value);
    return true;
}

bool parseApplication(const std::string& name, const std::string& value, std::pair<unsigned int, unsigned int>& key,
                      ApplicationRecord& record) {
    size_t colon = name.find(':');
    if (colon == std::string::npos || !readId(name.substr(0, colon), key.first) ||
        !readId(name.substr(colon + 1), key.second))
        return false;
    std::string* parts[] = {&record.client, &record.appType, &record.instance, &record.backupSet, &record.subclient};
    size_t start = 0;
    for (size_t i = 0; i < 5; ++i) {
        size_t bar = value.find('|', start);
        if ((bar == std::string::npos) != (i == 4)) return false; // exactly five parts
        *parts[i] = value.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        start = bar + 1;
    }
    return !record.client.empty();
}

} // namespace

ApplicationTable::ApplicationTable() : SiteTable("Applications", parseApplication) {}

unsigned long applicationTypeNumber(const std::string& agentType) {
    unsigned long number = 0;
    std::string described;
    if (ryconfig::Store::instance().get("ApplicationTypes", agentType, described) && readDecimal(described, number))
        return number;
    return readDecimal(agentType, number) ? number : 0;
}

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
std::unique_ptr<RYNamedEntity> ApplicationId::getApplicationType() const {
    if (!found_) return nullptr;
    return std::make_unique<RYNamedEntity>(record_.appType, rysite::applicationTypeNumber(record_.appType));
}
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
