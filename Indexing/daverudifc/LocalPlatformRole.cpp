/*
 * Sets three platform probes in turn to the current focus and returns at the first valid one, so a
 * machine with several roles reports the earliest.
 */
#include "daverudifc/LocalPlatformRole.h"

#include "config/RYPlatformInfo.h"

int localPlatformRole() {
    const std::string focus = RYPI_Focus::getFocus();
    RYPI_Helmkeeper helmkeeper;
    helmkeeper.setFocus(focus.c_str());
    if (!helmkeeper.invalidRYPlatform()) return 1;
    RYPI_SpoolNode spoolNode;
    spoolNode.setFocus(focus.c_str());
    if (!spoolNode.invalidRYPlatform()) return 2;
    RYPI_CommClient client;
    client.setFocus(focus.c_str());
    return client.invalidRYPlatform() ? 0 : 4;
}
