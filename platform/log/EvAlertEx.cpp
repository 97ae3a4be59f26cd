/*
 * Puts the three ids into the stored alert and records it.
 */
#include "log/EvAlertEx.h"

int EvAlertEx::sendAlert(int category, int type, int alertId) {
    alert_.category = category;
    alert_.type = type;
    alert_.alertId = alertId;
    return evrec::Recorder::instance().add(alert_) ? 1 : 0;
}
