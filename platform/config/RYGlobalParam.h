// Global parameters of the installation (the management database's table of named settings),
// kept here in the configuration store's section "GlobalParams".
#pragma once

#include <string>

class RYGlobalParam {
public:
    static constexpr const char* kSection = "GlobalParams";

    // The parameter's text, or `defaultValue` when it is not set.
    static std::string getProperty(const std::string& name, const std::string& defaultValue);
};
