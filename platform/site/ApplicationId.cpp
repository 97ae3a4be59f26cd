/*
 * Turns the application lines of the site description into records and answers questions about one
 * application from them. parseApplication supplies the entries of the shared table, keyed by
 * domain and application id. An ApplicationId looks its record up once, when built, and makes its
 * views from that result. A Subclient keeps no record, so its client and transaction-log queries
 * go back to the table. Several look-ups first ask LookUpRefusals, and a non-zero answer makes
 * them fail even for a known application.
 */
#include "site/ApplicationId.h"

#include "site/LookUpRefusals.h"

#include <ctime>

namespace rysite {

namespace {

// The range check must precede the cast: where unsigned long has 64 bits, 4294967297 would
// otherwise wrap to id 1.
bool readId(const std::string& text, unsigned int& id) {
    unsigned long value = 0;
    if (!readDecimal(text, value) || value > 0xFFFFFFFFul) return false;
    id = static_cast<unsigned int>(value);
    return true;
}

// For example, the name 2:17 with the value c1|unix||set|sub|29 gives the key (2, 17), an empty
// instance and the type number 29. That is six parts; the five after them are left as they came
// in.
bool parseApplication(const std::string& name, const std::string& value, std::pair<unsigned int, unsigned int>& key,
                      ApplicationRecord& record) {
    size_t colon = name.find(':');
    if (colon == std::string::npos || !readId(name.substr(0, colon), key.first) ||
        !readId(name.substr(colon + 1), key.second))
        return false;
    // The order here is the order of the parts in the description, so a field inserted in the
    // middle would shift the meaning of existing lines. A field added at the end also needs the
    // limit of 11 below raised.
    std::string* parts[] = {&record.client,        &record.appType,    &record.instance,
                            &record.backupSet,     &record.subclient,  &record.appTypeNumber,
                            &record.instanceId,    &record.backupSetId, &record.subclientGuid,
                            &record.backupSetGuid, &record.tranLog};
    size_t start = 0, count = 0;
    for (std::string* part : parts) {
        size_t bar = value.find('|', start);
        *part = value.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        ++count;
        if (bar == std::string::npos) break;
        start = bar + 1;
        if (count == 11) return false; // more than eleven parts
    }
    // The first five parts must be present, though only the client must have text.
    return count >= 5 && !record.client.empty();
}

} // namespace

ApplicationTable::ApplicationTable() : SiteTable("Applications", parseApplication) {}

ApplicationTable& ApplicationTable::instance() {
    static ApplicationTable table;
    return table;
}

} // namespace rysite

// An unknown id pair is no error here; each view reports it later. Changes made to the table
// afterwards do not reach this object's record.
ApplicationId::ApplicationId(unsigned int orbGridId, unsigned int appId)
    : found_(rysite::ApplicationTable::instance().find(orbGridId, appId, record_)), orbGridId_(orbGridId),
      appId_(appId) {}

namespace {
// A missing or unreadable number becomes 0, so the view is still made; getAppType fails with 3 on
// the same text.
unsigned long number(const std::string& text) {
    unsigned long value = 0;
    return rysite::readDecimal(text, value) ? value : 0;
}
} // namespace

// As in the other views, the last error is set only on failure and a later success does not clear
// it. Callers should therefore test the returned pointer first.
std::unique_ptr<RYOrbGrid> ApplicationId::getOrbGrid(RYDbContext* context) const {
    unsigned long number = 0;
    auto domain = std::make_unique<RYOrbGrid>(orbGridId_);
    // The number itself is dropped; the call only shows whether the domain is known.
    if (!found_ || domain->getOrbGridNumber(number, context) != 0) {
        fail(2, "Domain not found");
        return nullptr;
    }
    return domain;
}

std::unique_ptr<RYClient> ApplicationId::getClient(RYDbContext*) const {
    if (!found_ || rysite::LookUpRefusals::check("ApplicationId::getClient")) {
        fail(2, "Application not found");
        return nullptr;
    }
    return std::make_unique<RYClient>(record_.client.c_str(), false, 0);
}

std::unique_ptr<RYIdEntity> ApplicationId::getApplicationType(RYDbContext*) const {
    if (!found_) {
        fail(2, "Application not found");
        return nullptr;
    }
    return std::make_unique<RYIdEntity>(record_.appType, number(record_.appTypeNumber));
}

std::unique_ptr<RYIdEntity> ApplicationId::getInstance(RYDbContext*) const {
    if (!found_ || record_.instance.empty()) {
        // Both cases give code 2, so only the text tells them apart.
        fail(2, found_ ? "Application has no instance" : "Application not found");
        return nullptr;
    }
    return std::make_unique<RYIdEntity>(record_.instance, number(record_.instanceId));
}

std::unique_ptr<BackupSet> ApplicationId::getBackupSet(RYDbContext*) const {
    if (!found_ || rysite::LookUpRefusals::check("ApplicationId::getBackupSet")) {
        fail(2, "Application not found");
        return nullptr;
    }
    return std::make_unique<BackupSet>(record_.backupSet, number(record_.backupSetId), record_.backupSetGuid);
}

int BackupSet::getGUIDStr(std::string& guid, RYDbContext*) const {
    // A refusal's own code is passed on unchanged, so callers may see values other than 2.
    if (int refused = rysite::LookUpRefusals::check("BackupSet::getGUIDStr")) return refused;
    if (guid_.empty()) return 2;
    guid = guid_;
    return 0;
}

Subclient::Subclient(unsigned long appId) : RYNamedEntity(""), key_(0, 0) {
    std::pair<unsigned int, unsigned int> key;
    rysite::ApplicationRecord record;
    // The application id alone may occur in several domains; the key found here fixes which one
    // the later queries use.
    found_ = rysite::ApplicationTable::instance().findIf(
        [appId](const std::pair<unsigned int, unsigned int>& k, const rysite::ApplicationRecord&) {
            return k.second == appId;
        },
        key, record);
    if (!found_) return;
    key_ = key;
    guid_ = record.subclientGuid;
}

int Subclient::getGUIDStr(std::string& guid, RYDbContext*) const {
    if (int refused = rysite::LookUpRefusals::check("Subclient::getGUIDStr")) return refused;
    if (!found_ || guid_.empty()) return 2;
    guid = guid_;
    return 0;
}

int Subclient::getClientVersion(unsigned long& release, RYDbContext*) const {
    if (int refused = rysite::LookUpRefusals::check("Subclient::getClientVersion")) return refused;
    rysite::ApplicationRecord record;
    // A Subclient built from a name and GUID counts as found even with the default key (0, 0), so
    // this look-up decides whether it is known.
    if (!found_ || !rysite::ApplicationTable::instance().find(key_.first, key_.second, record)) return 2;
    return RYClient(record.client.c_str(), false, 0).getReleaseId(release);
}

int Subclient::isTranLogSubclient(bool& tranLog, RYDbContext*) const {
    if (int refused = rysite::LookUpRefusals::check("Subclient::isTranLogSubclient")) return refused;
    rysite::ApplicationRecord record;
    if (!found_ || !rysite::ApplicationTable::instance().find(key_.first, key_.second, record)) return 2;
    // Only the exact text 1 counts; an empty part or 01 gives false.
    tranLog = record.tranLog == "1";
    return 0;
}

std::unique_ptr<Subclient> ApplicationId::getSubclient(RYDbContext*) const {
    if (!found_ || rysite::LookUpRefusals::check("ApplicationId::getSubclient")) {
        fail(2, "Application not found");
        return nullptr;
    }
    return std::make_unique<Subclient>(record_.subclient, record_.subclientGuid, orbGridId_, appId_);
}

// The type is written only on success. Failure gives the refusal's code, 2 for an unknown
// application or 3 for an unreadable type number.
int ApplicationId::getAppType(unsigned long& type, RYDbContext*) const {
    if (int refused = rysite::LookUpRefusals::check("ApplicationId::getAppType")) {
        fail(refused, "Application type look-up refused");
        return refused;
    }
    unsigned long value = 0;
    if (!found_) {
        fail(2, "Application not found");
        return 2;
    }
    if (!rysite::readDecimal(record_.appTypeNumber, value)) {
        fail(3, "Application type number unknown");
        return 3;
    }
    type = value;
    return 0;
}

bool IsUnixFsBackupSetType(unsigned long appType) {
    switch (appType) {
    case 28: case 29: case 30: case 31: case 88: case 89: case 90: return true;
    default: return false;
    }
}

bool isFileSystemAppType(unsigned long appType) { return appType == 33 || IsUnixFsBackupSetType(appType); }

// Unlike the views, this leaves the last error unset when it returns 2.
int ApplicationId::isInstanceAvailable(bool& available) const {
    if (!found_) return 2;
    available = !record_.instance.empty();
    return 0;
}

// The text is in local time and ends with a newline, as ctime_r writes it.
char* RY_ctime(unsigned long long seconds, char* buffer) {
    time_t t = static_cast<time_t>(seconds);
    return buffer ? ctime_r(&t, buffer) : nullptr;
}
