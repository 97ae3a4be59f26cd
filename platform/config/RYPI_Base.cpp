/*
 * Reads the configured temporary folder, giving empty text when there is none.
 */
#include "config/RYPI_Base.h"

std::string RYPI_Base::getTundraTempDirectory() {
    std::string folder;
    if (!getString("Base", "sTempDirectory", folder)) folder.clear();
    return folder;
}
