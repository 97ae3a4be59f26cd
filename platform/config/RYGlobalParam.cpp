/*
 * Looks up one named setting in the store; a setting present with empty text counts as set.
 */
#include "config/RYGlobalParam.h"

#include "config/ConfigStore.h"

std::string RYGlobalParam::getProperty(const std::string& name, const std::string& defaultValue) {
    std::string value;
    return ryconfig::Store::instance().get(kSection, name, value) ? value : defaultValue;
}
