// Configuration values and identity of the installed instance, read from the store.
#pragma once

#include <string>

class RYPlatformInfo {
public:
    RYPlatformInfo() = default;
    explicit RYPlatformInfo(const char* focus) { setFocus(focus); }
    virtual ~RYPlatformInfo() = default;

    int setFocus(const char* focus);
    const char* getFocusName() const { return focus_.c_str(); }

    // Non-zero when the value exists; the value is written only then.
    int getNumber(const char* section, const char* name, unsigned long* value);
    // Reads through the 64-bit form and keeps the low 32 bits, only when found.
    int getNumber(const char* section, const char* name, unsigned int* value) {
        unsigned long wide = 0;
        int found = getNumber(section, name, &wide);
        if (found) *value = static_cast<unsigned int>(wide);
        return found;
    }
    // Copies at most *length - 1 characters and a NUL; *length becomes the text length.
    int getString(const char* section, const char* name, char* buffer, unsigned long* length);
    int getString(const char* section, const char* name, std::string& value);
    // The number, or the default when absent.
    int getRegInt(const char* section, const char* name, int defaultValue);

private:
    std::string focus_;
};

// The installed instance this process serves.
class RYPI_Focus {
public:
    // The instance's name; empty when the process serves no installed instance.
    static std::string getFocus();
    // Whether the process runs as a service of the instance.
    static bool IsAServer();
    static bool AmIAService() { return IsAServer(); }
};

// View of the communications daemon's settings.
class RYPI_Ryd : public RYPlatformInfo {
public:
    RYPI_Ryd();
};

// The instance's settings of one role (platform type 1, 2 or 4): section "Platform<type>".
class RYPI_PlatformBase : public RYPlatformInfo {
public:
    explicit RYPI_PlatformBase(int platformType);

    // The role's base home folder, "Platform<type>"/"sBaseHomeDirectory"; empty when none.
    std::string getBaseHomeDirectory();

private:
    std::string section_;
};

// View of the product's folders.
class RYPI_Base : public RYPlatformInfo {
public:
    // The temporary folder, "Base"/"sTempDirectory"; empty when none.
    static std::string getTundraTempDirectory();
};
