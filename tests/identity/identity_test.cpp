// Identity queries: the central management server, own host and client, the client id.
#include "icommon.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "net/HostTable.h"
#include "site/RYClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using ryconfig::ScopedValue;

namespace {

// The mask can only be read by setting it, so it is put back at once. Between the two calls the
// whole process has mask 0, and a file made by another thread then would get wider permissions.
mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Hides the identity values a machine's configuration file may hold.
class Identity : public ::testing::Test {
protected:
    // Tests such as HelmhostGivesUpAfterTypeOne expect no value at all, so one left from the
    // machine's own configuration would answer in its place.
    void SetUp() override {
        auto& store = ryconfig::Store::instance();
        for (const char* section : {"Platform4", "Platform2", "Platform1"}) {
            store.remove(section, "sHelmkeeperHostName");
            store.remove(section, "sHelmkeeperClientName");
        }
        store.remove("Identity", "sClientName");
        rylog::setLevel(3);
    }
    void TearDown() override {
        ryconfig::Store::instance().clearOverlay();
        rylog::setLevel(-1);
    }
    // The fixture is built anew for each test, so the capture starts empty and record 0 is the
    // first line that test logged.
    rylog::Capture capture;
};

} // namespace

// The roles are asked in the order 4, 2, 1. Platform 4 has no host and logs one line, platform 2
// answers, and platform 1 is not reached though it has a value too.
TEST_F(Identity, HelmhostFromTheFirstRoleThatNamesIt) {
    ScopedValue type2("Platform2", "sHelmkeeperHostName", "cs.example.net");
    ScopedValue type1("Platform1", "sHelmkeeperHostName", "other.example.net");
    EXPECT_EQ("cs.example.net", getHelmhost());
    EXPECT_EQ(1u, capture.count("cannot obtain Helmhost name for platform 4 - trying next platform\n"));
    EXPECT_EQ(0u, capture.count("platform 2"));
    EXPECT_EQ("getHelmhost", capture.records().at(0).prefix);
}

// Platforms 4 and 2 each log that the next is tried, which makes two; platform 1 is the last and
// logs the giving up instead.
TEST_F(Identity, HelmhostGivesUpAfterTypeOne) {
    EXPECT_EQ("", getHelmhost());
    EXPECT_EQ(2u, capture.count("trying next platform"));
    EXPECT_EQ(1u, capture.count("cannot obtain Helmhost name for platform 1 - giving up\n"));
}

// A long name is shortened here, not refused: 300 characters give the first 256. getMyHostName
// differs, as it returns nothing for a name of 256.
TEST_F(Identity, HelmhostIsCutTo256Characters) {
    ScopedValue type4("Platform4", "sHelmkeeperHostName", std::string(300, 'h'));
    EXPECT_EQ(std::string(256, 'h'), getHelmhost());
}

// A null or empty name stands for the focus client. With the second argument true the client name
// itself comes back without a host look-up, so even the undescribed 'other' succeeds; with it
// false the name must be found under ClientHostNames, or the result is empty and an error is
// logged.
TEST_F(Identity, HostNameOfTheFocusClient) {
    ScopedValue client("Identity", "sClientName", "client7");
    ScopedValue host("ClientHostNames", "client7", "client7.example.net");
    EXPECT_EQ("client7", getMyHostName(nullptr, true, false));
    EXPECT_EQ("client7", getMyHostName("", true, false));
    EXPECT_EQ("client7.example.net", getMyHostName(nullptr, false, false));
    EXPECT_EQ("other", getMyHostName("other", true, false));
    EXPECT_EQ("", getMyHostName("other", false, false));
    EXPECT_TRUE(capture.contains("ERROR: cannot determine hostname for 'other'"));
    EXPECT_FALSE(capture.contains("WARNING"));
}

// SetUp removed the focus client name. The host name then comes from sHostName in the Identity
// section, not from ClientHostNames.
TEST_F(Identity, NoFocusClientFallsBackToThePhysicalMachine) {
    ScopedValue machine("Identity", "sPhysicalMachine", "phys1");
    ScopedValue host("Identity", "sHostName", "phys1.example.net");
    EXPECT_EQ("phys1", getMyHostName(nullptr, true, false));
    EXPECT_TRUE(capture.contains("WARNING: no focus client name - defaulting to physical machine 'phys1'"));
    EXPECT_EQ("MYHOSTNAME", capture.records().at(0).prefix);
    EXPECT_EQ("phys1.example.net", getMyHostName(nullptr, false, false));
}

// Zero is what a failed look-up returns, so a client stored with id 0 counts as a failure as well;
// only the logged text tells it from an unknown name.
TEST_F(Identity, ClientIdFromTheDatabase) {
    auto& clients = rysite::ClientTable::instance();
    clients.clear();
    clients.put("client7", {42});
    clients.put("zero", {0});
    ScopedValue client("Identity", "sClientName", "client7");
    EXPECT_EQ(42u, getMyClientId(nullptr));
    EXPECT_EQ(42u, getMyClientId("client7"));
    EXPECT_EQ(0u, getMyClientId("unknown"));
    EXPECT_TRUE(capture.contains("getClientId failed, code 2, client name 'unknown'\n"));
    EXPECT_EQ(0u, getMyClientId("zero"));
    EXPECT_TRUE(capture.contains("getClientId failed, zero value, client name 'zero'\n"));
    EXPECT_EQ("MYCLIENTID", capture.records().back().prefix);
    // TearDown clears only the store's overlay, so the clients put into the shared table have to
    // be removed here.
    clients.clear();
}

TEST_F(Identity, TempDirIsMadeWhenMissing) {
    idxtest::TempDir dir;
    // None of the three levels exists yet, so the parents have to be made as well as the last
    // folder.
    const std::string folder = dir.file("tmp/a/b");
    {
        ScopedValue temp("Base", "sTempDirectory", folder);
        EXPECT_EQ(folder, getMyTempDir());
        struct stat info {};
        ASSERT_EQ(0, stat(folder.c_str(), &info));
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The folder is asked for with 0755 and the process's mask takes bits away: a mask of 027
        // leaves 0750. A fixed 0755 here would fail under such a mask.
        EXPECT_EQ(0755u & ~currentUmask(), info.st_mode & 0777u);
        EXPECT_EQ(folder, getMyTempDir()); // present: left as it is
    }
    {
        // A plain file stands where the parent folder should be, so making the folder fails even
        // for root.
        idxtest::writeFile(dir.file("plain"), "");
        ScopedValue temp("Base", "sTempDirectory", dir.file("plain/sub"));
        EXPECT_EQ(dir.file("plain/sub"), getMyTempDir()); // returned though it cannot be made
    }
    {
        // At 1101 characters the path is refused with an empty result, unlike the path above,
        // which is returned although its folder is missing.
        ScopedValue temp("Base", "sTempDirectory", "/" + std::string(1100, 'x'));
        EXPECT_EQ("", getMyTempDir());
        EXPECT_TRUE(capture.contains("too long"));
    }
    ryconfig::Store::instance().remove("Base", "sTempDirectory");
    EXPECT_EQ("", getMyTempDir());
}

// Host and client name must come from the same role: platform 4's host is never joined with
// platform 2's client name. Once platform 2 loses its client name no role has both, and the result
// is empty although two hosts are still set.
TEST_F(Identity, MangledHelmhostNeedsHostAndClientOfOneRole) {
    ScopedValue host4("Platform4", "sHelmkeeperHostName", "cs4.example.net"); // no client name: skipped
    ScopedValue host2("Platform2", "sHelmkeeperHostName", "cs2.example.net");
    ScopedValue client2("Platform2", "sHelmkeeperClientName", "cs2");
    EXPECT_EQ("cs2.example.net*cs2*8400*8402", getHelmhostMangled());
    EXPECT_EQ(1u, capture.count("platform 4 - trying next platform"));
    // The mangled query logs under the same prefix as the plain one, so the prefix does not tell
    // which of the two was called.
    EXPECT_EQ("getHelmhost", capture.records().at(0).prefix);

    ryconfig::Store::instance().remove("Platform2", "sHelmkeeperClientName");
    EXPECT_EQ("", getHelmhostMangled());
    EXPECT_EQ(1u, capture.count("platform 1 - giving up"));
}

TEST_F(Identity, MangledHostNameOfAClient) {
    ScopedValue client("Identity", "sClientName", "client7");
    ScopedValue host("ClientHostNames", "client7", "client7.example.net");
    EXPECT_EQ("client7.example.net*client7*8400*8402", getMyHostName(nullptr, false, true));
    {
        ScopedValue endpoint("HostTable", "client7", "127.0.0.1:4711"); // the daemon listens apart
        // Only the port is taken from the HostTable entry; the host part is still the one from
        // ClientHostNames, not 127.0.0.1. The second port follows the first by two: 4711 gives
        // 4713, as 8400 gives 8402.
        EXPECT_EQ("client7.example.net*client7*4711*4713", getMyHostName("client7", false, true));
    }
    EXPECT_EQ("", getMyHostName("other", false, true));
    EXPECT_TRUE(capture.contains("ERROR: cannot determine mangled hostname for 'other'"));
}

// The machine's own mangled name, whatever port its daemon listens at: it reads back whole and
// leads to that port. A second port that would pass the top of the range is written as none.
TEST_F(Identity, OwnMangledNameLeadsToItsPortAtTheTopOfTheRange) {
    ScopedValue client("Identity", "sClientName", "client7");
    ScopedValue host("ClientHostNames", "client7", "127.0.0.1");
    const struct {
        int port, second;
    } rows[] = {{8400, 8402}, {65533, 65535}, {65534, 0}, {65535, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.port);
        ScopedValue endpoint("HostTable", "client7", "127.0.0.1:" + std::to_string(r.port));
        const std::string mangled = getMyHostName("client7", false, true);
        EXPECT_EQ("127.0.0.1*client7*" + std::to_string(r.port) + "*" + std::to_string(r.second), mangled);
        std::string readHost, readClient;
        // Neither -1 is a value the rows expect, so a port the parser failed to write would show.
        int port1 = -1, port2 = -1;
        EXPECT_TRUE(DemangleHostName(mangled.c_str(), readHost, readClient, port1, port2));
        EXPECT_EQ(r.port, port1);
        EXPECT_EQ(r.second, port2);
        rynet::Endpoint found;
        std::string why;
        EXPECT_TRUE(rynet::resolveEndpoint(mangled, "", found, why)) << why;
        EXPECT_EQ(r.port, found.port);
        EXPECT_EQ("127.0.0.1", found.address);
    }
}

// The name is handed over in a 256-byte buffer: a name that does not fit whole is not found,
// wherever the cut would fall (in the second port, or in the client name).
TEST_F(Identity, HostNameOverItsBufferIsNotFound) {
    struct Row {
        size_t hostLength;
        const char* client;
        bool found;
    };
    // "*client7*8400*8402" adds 18 characters: 237 + 18 = 255 fits with its NUL, 238 does not.
    const Row rows[] = {{237, "client7", true}, {238, "client7", false}, {240, "client7", false},
                        {250, "client7", false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.hostLength);
        // The error count below is for one row, so the lines of earlier rows must go first.
        capture.clear();
        const std::string host(r.hostLength, 'h');
        ScopedValue name("ClientHostNames", r.client, host);
        const std::string mangled = getMyHostName(r.client, false, true);
        EXPECT_EQ(r.found ? host + "*client7*8400*8402" : "", mangled);
        EXPECT_EQ(r.found ? 0u : 1u, capture.count("ERROR: cannot determine mangled hostname for 'client7'"));
    }
    // The plain host name has the same bound: 255 characters fit, 256 do not.
    for (size_t length : {255, 256}) {
        ScopedValue name("ClientHostNames", "client7", std::string(length, 'h'));
        EXPECT_EQ(length == 255 ? std::string(255, 'h') : "", getMyHostName("client7", false, false)) << length;
    }
}
