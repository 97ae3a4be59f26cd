// View of the product's base folders.
#pragma once

#include "config/RYPlatformInfo.h"

#include <string>

class RYPI_Base : public RYPlatformInfo {
public:
    RYPI_Base() { setFocus(RYPI_Focus::getFocus().c_str()); }

    // The product's temporary folder ("Base"/"sTempDirectory"); empty when none is configured.
    std::string getTundraTempDirectory();
};
