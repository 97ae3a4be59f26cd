// Configuration values and identity of the installed instance, read from the store.
#pragma once

#include <string>
#include <vector>

class RYPlatformInfo {
public:
    RYPlatformInfo() = default;
    explicit RYPlatformInfo(const char* focus) { setFocus(focus); }
    virtual ~RYPlatformInfo() = default;

    int setFocus(const char* focus);
    const char* getFocusName() const { return focus_.c_str(); }

    // Non-zero when the value exists and its whole text reads as an unsigned number of the type
    // (a negative text, one past the type or one with trailing text is not found, with a line
    // said once); the value is written only then.
    int getNumber(const char* section, const char* name, unsigned long* value);
    int getNumber(const char* section, const char* name, unsigned int* value);
    // For a reader that keeps its value in an int: from 0 to INT_MAX, else not found.
    int getNumber(const char* section, const char* name, int* value);
    // Copies the text and a NUL; *length becomes the text length. A text that does not fit in
    // *length bytes is not read: 0, with *length the size it needs.
    int getString(const char* section, const char* name, char* buffer, unsigned long* length);
    int getString(const char* section, const char* name, std::string& value);
    // The number, or the default when absent.
    int getRegInt(const char* section, const char* name, int defaultValue);
    // A folder value; non-zero when found.
    int getDirectory(const char* section, const char* name, std::string& folder) { return getString(section, name, folder); }

    // 1 on a cloud laptop client ("Identity"/"nCloudLaptopClient" non-zero), else 0.
    int IsCloudLaptopClient();
    // The client instances active on this machine: the names of section "ActiveClients", in
    // name order; 0 when there are none.
    int getActiveClientList(std::vector<std::string>& clients);
    // Installed package numbers: "Identity"/"sInstalledPackages", or for one client instance
    // section "InstalledPackages", value of the client; comma-separated. 1 when read, else 0.
    int GetListOfInstalledPackages(std::vector<int>& packages);
    int GetListOfInstalledPackagesOnVM(const char* client, std::vector<int>& packages);
    // Writes a text value into the store's overlay; 0.
    int setRegString(const char* section, const char* name, const char* value);
    // Removes a value; 0 when it was there, -1 when it was not (or the names are null).
    int delRegField(const char* section, const char* name);

    // The roles of this machine as bits ("Identity"/"nPlatformType"; bit 0: the central
    // server); 0 when not set.
    static int getRYPlatformType();
    // The central server's client name into a caller buffer (whole: a name that does not fit is
    // not found): the
    // first role that names one (platform types 4, 2, 1), else this machine's client name.
    // Non-zero when a name was found.
    int getHelmkeeperClientName(char* buffer, unsigned long size);

    // This machine's own client name: "Identity"/"sPhysicalMachine", else the host's short name.
    static std::string getPhysicalMachine();
    // This media server's client name at the central management server
    // ("Identity"/"sSpoolNodeHQClientName") into a caller buffer (whole: a name that does not
    // fit is not found);
    // non-zero when set.
    int getSpoolNodeHQClientName(char* buffer, unsigned long size);
    // A client's network host name into a caller buffer (whole: a name that does not fit is not
    // found); non-zero
    // when known. Known are the names of section "ClientHostNames" (client=host) and the
    // physical machine, whose host name is "Identity"/"sHostName" or the host's own name.
    int getClientHostName(const char* client, char* buffer, unsigned long size);
    // The same host name mangled with the client and its daemon's two ports: the port of the
    // client in the host table and that plus 2, else 8400 and 8402.
    int getClientHostNameMangled(const char* client, char* buffer, unsigned long size);

private:
    // The value as a whole number no larger than `max`, as getNumber reads it.
    int readNumber(const char* section, const char* name, unsigned long max, unsigned long* value);

    std::string focus_;
};

// The installed instance this process serves.
class RYPI_Focus {
public:
    // The instance's name; empty when the process serves no installed instance.
    static std::string getFocus();
    // The client that the instance serves: "Identity"/"sClientName"; empty when none.
    // The flag belongs to the platform's signature; its callers pass false.
    static std::string getFocusClientName(bool flag);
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

    // The central management server's host and client names; empty when the role has none.
    std::string getHelmkeeperHostName();
    // The same into a caller buffer (whole: a name that does not fit is not found); 0 when the
    // role has none.
    int getHelmkeeperHostName(char* buffer, unsigned long size);
    std::string getHelmkeeperClientName();
    // The role's base home folder, "Platform<type>"/"sBaseHomeDirectory"; empty when none.
    std::string getBaseHomeDirectory();
    // The central management server's host name, as getHelmkeeperHostName gives it.
    int getHelmhostHostName(char* buffer, unsigned long size);
    // True when the role is not installed for this instance (its bit is clear in the platform type).
    bool invalidRYPlatform() const;
    int platformType() const { return type_; }
    // Whether a client instance is installed and active: its value in "ActiveClients" is not 0.
    int isInstallActive(const char* client);

private:
    std::string section_;
    int type_;
};

// The client role of the instance (platform type 4): section "Platform4".
class RYPI_CommClient : public RYPI_PlatformBase {
public:
    RYPI_CommClient() : RYPI_PlatformBase(4) {}
    // Focused on an installed instance.
    explicit RYPI_CommClient(const std::string& focus) : RYPI_PlatformBase(4) { setFocus(focus.c_str()); }
};

// View of the central management server's settings (role 1).
class RYPI_Helmkeeper : public RYPI_PlatformBase {
public:
    RYPI_Helmkeeper() : RYPI_PlatformBase(1) {}
    explicit RYPI_Helmkeeper(const std::string& focus) : RYPI_PlatformBase(1) { setFocus(focus.c_str()); }
    // The installation's domain id: "Helmkeeper"/"nOrbGridId"; 0 when not set.
    unsigned long getOrbGridId();
};

// View of the product's folders.
class RYPI_Base : public RYPlatformInfo {
public:
    // The temporary folder, "Base"/"sTempDirectory"; empty when none.
    static std::string getTundraTempDirectory();
    // The installation folder, "Base"/"sInstallDirectory"; empty when none.
    static std::string getTundraDirectory();
    // The product's home folder, "Base"/"sHomeDirectory"; empty when none.
    static std::string getHomeDirectory();
};

// View of the media server's settings.
class RYPI_SpoolNode : public RYPI_PlatformBase {
public:
    // The media-server role (platform type 2).
    RYPI_SpoolNode() : RYPI_PlatformBase(2) {}
    explicit RYPI_SpoolNode(const char* focus) : RYPI_PlatformBase(2) { setFocus(focus); }
    // The media server's roles, "SpoolNode"/"nRoles" (bit value 2: index role); non-zero when set.
    int getSpoolNodeRoles(unsigned long& roles);
    // As RYPI_PlatformBase::isInstallActive.
    int isInstallActive(const char* client);
};

// View of the session layer's settings that a caller holds while it sets up a session of its
// own; the two numbers are the session layer's and are kept as given.
class RYPI_Session : public RYPlatformInfo {
public:
    RYPI_Session(int instance, int flags) : instance_(instance), flags_(flags) {}
    int instance() const { return instance_; }
    int flags() const { return flags_; }

private:
    int instance_;
    int flags_;
};
