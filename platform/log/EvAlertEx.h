// An alert of the platform: the fields of one alert, sent to the alert channel (the event
// recorder here) by its category, type and id.
#pragma once

#include "log/EvRecorder.h"

#include <string>
#include <vector>

class RYDbContext;

class EvAlertEx {
public:
    EvAlertEx() = default;

    // A null name leaves the alert's client name empty.
    void setClientId(unsigned long long clientId, const char* clientName) {
        alert_.clientId = clientId;
        alert_.clientName = clientName ? clientName : "";
    }
    void SetSpoolNodeClientId(unsigned long long clientId) { alert_.spoolNodeClientId = clientId; }
    void setFoldersList(const std::vector<std::string>& folders) { alert_.folders = folders; }
    void setFreeSpaceList(const std::vector<int>& freeSpace) { alert_.freeSpace = freeSpace; }
    void setThresholdsList(const std::vector<unsigned long long>& thresholds) { alert_.thresholds = thresholds; }
    void SetConditionCleared(bool cleared) { alert_.conditionCleared = cleared; }

    // Non-zero when the alert was sent.
    int sendAlert(int category, int type, int alertId);

private:
    evrec::Alert alert_;
};
