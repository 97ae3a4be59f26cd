// The management-database views read the site description: domains, clients and applications
// as the configuration file describes them, malformed values skipped, and records that a tool
// or a test puts taking precedence.
#include "icommon.h"
#include "config/ConfigStore.h"
#include "site/ApplicationId.h"
#include "site/RYClient.h"
#include "site/RYOrbGrid.h"

#include <gtest/gtest.h>

namespace {

// The entries are chosen to pair each good form with a malformed one: 8=-1 and broken=4x have
// values that do not read as numbers, x=3 and 2:x have unreadable keys, and 2:13 gives three of
// the five fields. Client flags sit in the fifth field, so flagged=50|3|||6 has id 50 and flags 6.
const char* const kSite = R"(
[Domains]
2=5
7=9
x=3
8=-1

[Clients]
client7=42
broken=4x
flagged=50|3|||6
badflags=51||||x

[Applications]
2:11=client7|File System||defaultBackupSet|default
2:12=client7|SQL Server|inst1|set1|sub1
2:13=client7|too|few
2:x=client7|a|b|c|d
)";

// The tables and the store are shared by the whole process, so records put by an earlier test
// would otherwise take precedence over the text loaded here.
class SiteDescription : public ::testing::Test {
protected:
    void SetUp() override {
        rysite::OrbGridTable::instance().clear();
        rysite::ClientTable::instance().clear();
        rysite::ApplicationTable::instance().clear();
        ryconfig::Store::instance().loadText(kSite);
    }
    void TearDown() override {
        ryconfig::Store::instance().loadText("");
        ryconfig::Store::instance().clearOverlay();
    }
};

// The placeholder stays for a null entity, which lets a check tell an absent part from one whose
// name is empty.
std::string name(const std::unique_ptr<RYNamedEntity>& entity) {
    std::string text = "(none)";
    if (entity) entity->getName(text);
    return text;
}

} // namespace

TEST_F(SiteDescription, ViewsAnswerFromTheDescription) {
    unsigned long value = 0;
    EXPECT_EQ(0, RYOrbGrid(7).getOrbGridNumber(value, nullptr));
    EXPECT_EQ(9u, value);
    // With an id of 0 and a number set, the view is asked the other way round: number 5 leads back
    // through 2=5 to id 2.
    RYOrbGrid byNumber(0);
    byNumber.setOrbGridNumber(5);
    EXPECT_EQ(0, byNumber.getOrbGridId(value, nullptr));
    EXPECT_EQ(2u, value);
    EXPECT_EQ(2, RYOrbGrid(8).getOrbGridNumber(value, nullptr)); // "-1" is no number
    byNumber.setOrbGridNumber(3);
    EXPECT_EQ(2, byNumber.getOrbGridId(value, nullptr)); // "x" is no domain id

    EXPECT_EQ(0, RYClient("client7", false, 0).getClientId(value, nullptr));
    EXPECT_EQ(42u, value);
    EXPECT_EQ(2, RYClient("broken", false, 0).getClientId(value, nullptr));
    // Special flags, and a client looked up by its id.
    EXPECT_EQ(0, RYClient(50ul).getSpecialClientFlags(value, nullptr));
    EXPECT_EQ(6u, value);
    // client7=42 has no flags field at all; the call still succeeds and writes 0 over the 6 left
    // by the check before.
    EXPECT_EQ(0, RYClient(42ul).getSpecialClientFlags(value, nullptr));
    EXPECT_EQ(0u, value);
    // Flags that are present but unreadable fail with 2, unlike flags that are left out.
    EXPECT_EQ(2, RYClient(51ul).getSpecialClientFlags(value, nullptr));

    ApplicationId fileSystem(2, 11);
    ASSERT_EQ(0, fileSystem.getApplicationId());
    EXPECT_EQ("client7", name(fileSystem.getClient()));
    EXPECT_EQ("File System", name(fileSystem.getApplicationType()));
    EXPECT_EQ("(none)", name(fileSystem.getInstance()));
    EXPECT_EQ("defaultBackupSet", name(fileSystem.getBackupSet()));
    EXPECT_EQ("default", name(fileSystem.getSubclient()));
    // No getApplicationId comes first here, so getInstance has to find the record by itself.
    EXPECT_EQ("inst1", name(ApplicationId(2, 12).getInstance()));
    EXPECT_NE(0, ApplicationId(2, 13).getApplicationId());
    EXPECT_NE(0, ApplicationId(3, 11).getApplicationId());
}

TEST_F(SiteDescription, LibraryQueriesSeeTheSiteAndRecordsPutComeFirst) {
    ryconfig::ScopedValue focus("Identity", "sClientName", "client7");
    EXPECT_EQ(42u, getMyClientId(nullptr));
    // Mapped pairs last as long as the process, so this answer must agree with the 7:9 other
    // mapper tests seed.
    EXPECT_EQ(9u, OrbGridMapper().idToNumber(7));

    // The text still says 42, so 43 shows both that the record wins and that getMyClientId does
    // not hold on to its earlier answer.
    rysite::ClientTable::instance().put("client7", {43});
    EXPECT_EQ(43u, getMyClientId(nullptr));
    {
        ryconfig::ScopedValue added("Clients", "client8", "8");
        EXPECT_EQ(8u, getMyClientId("client8")); // a value set later is seen at once
    }
    // The scoped value ended with its block, and an unknown client name gives 0.
    EXPECT_EQ(0u, getMyClientId("client8"));
}
