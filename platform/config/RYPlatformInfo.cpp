#include "config/RYPlatformInfo.h"

#include "config/ConfigStore.h"

#include <cstdlib>
#include <cstring>

int RYPlatformInfo::setFocus(const char* focus) {
    focus_ = focus ? focus : "";
    return 0;
}

int RYPlatformInfo::getNumber(const char* section, const char* name, unsigned long* value) {
    std::string text;
    if (!section || !name || !ryconfig::Store::instance().get(section, name, text)) return 0;
    char* end = nullptr;
    unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    if (end == text.c_str()) return 0;
    if (value) *value = parsed;
    return 1;
}

int RYPlatformInfo::getString(const char* section, const char* name, char* buffer, unsigned long* length) {
    std::string text;
    if (!getString(section, name, text)) return 0;
    if (buffer && length && *length > 0) {
        size_t n = text.size() < *length - 1 ? text.size() : *length - 1;
        std::memcpy(buffer, text.data(), n);
        buffer[n] = 0;
        *length = n;
    }
    return 1;
}

int RYPlatformInfo::getString(const char* section, const char* name, std::string& value) {
    if (!section || !name) return 0;
    return ryconfig::Store::instance().get(section, name, value) ? 1 : 0;
}

int RYPlatformInfo::getRegInt(const char* section, const char* name, int defaultValue) {
    unsigned long value = 0;
    return getNumber(section, name, &value) ? static_cast<int>(value) : defaultValue;
}

std::string RYPI_Focus::getFocus() {
    std::string focus;
    if (!ryconfig::Store::instance().get("Identity", "sFocus", focus)) focus = "Instance001";
    return focus;
}

bool RYPI_Focus::IsAServer() {
    unsigned long value = 0;
    return RYPlatformInfo().getNumber("Identity", "nIsService", &value) && value != 0;
}

RYPI_Ryd::RYPI_Ryd() { setFocus(RYPI_Focus::getFocus().c_str()); }

namespace {

std::string configText(const char* section, const char* name) {
    std::string value;
    ryconfig::Store::instance().get(section, name, value);
    return value;
}

} // namespace

RYPI_PlatformBase::RYPI_PlatformBase(int platformType) : section_("Platform" + std::to_string(platformType)) {
    setFocus(RYPI_Focus::getFocus().c_str());
}

std::string RYPI_PlatformBase::getBaseHomeDirectory() { return configText(section_.c_str(), "sBaseHomeDirectory"); }

std::string RYPI_Base::getTundraTempDirectory() { return configText("Base", "sTempDirectory"); }
