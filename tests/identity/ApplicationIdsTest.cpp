// The numbers and GUIDs of the application views (type number, instance and backup-set ids,
// subclient and backup-set GUIDs, transaction-log flag, client platform code, GUID and
// release): read from the optional parts of the description, and each view call fails where
// the description leaves its value out or a test refuses the look-up.
#include "config/ConfigStore.h"
#include "site/ApplicationId.h"
#include "site/LookUpRefusals.h"

#include <gtest/gtest.h>

namespace {

// A client line reads id, platform code, GUID, release; an application line reads client, type
// name, instance, backup set, subclient, then the optional type number, instance id, backup-set
// id, subclient GUID, backup-set GUID and transaction-log flag. Values are found by position, so
// an empty part must keep its bar: noplatform=45||CL-45 still has its GUID third. Many
// expectations below quote these numbers, so change both together.
const char* const kSite = R"(
[Clients]
full=42|3|CL-GUID|16
plain=43
badcode=44|x
noplatform=45||CL-45

[Applications]
2:1=full|File System|inst|set|sub|11|5|6|GUID-1|BS-GUID|1
2:2=plain|File System||set|sub
2:3=full|a|b|c|d|1|2|3|4|5|6|7
)";

class ApplicationIds : public ::testing::Test {
protected:
    // The tables and the store are shared by the whole process, so entries another test put there
    // must go before this site text is loaded.
    void SetUp() override {
        rysite::ClientTable::instance().clear();
        rysite::ApplicationTable::instance().clear();
        ryconfig::Store::instance().loadText(kSite);
    }
    void TearDown() override { ryconfig::Store::instance().loadText(""); }
};

} // namespace

TEST_F(ApplicationIds, DescribedNumbersAreReported) {
    ApplicationId app(2, 1);
    unsigned long type = 0, id = 0;
    ASSERT_EQ(0, app.getAppType(type));
    EXPECT_EQ(11u, type);
    EXPECT_EQ(11u, app.getApplicationType()->getAppTypeId());
    EXPECT_EQ(5u, app.getInstance()->getId());
    EXPECT_EQ(6u, app.getBackupSet()->getId());
    EXPECT_EQ("GUID-1", app.getSubclient()->getGUIDStr());
    auto client = app.getClient();
    ASSERT_TRUE(client);
    ASSERT_EQ(0, client->getClientId(id, nullptr));
    EXPECT_EQ(42u, id);
    int code = 0;
    ASSERT_EQ(0, client->getPlatformCode(code, nullptr));
    EXPECT_EQ(3, code);

    std::string text;
    ASSERT_EQ(0, client->getGUIDStr(text, nullptr));
    EXPECT_EQ("CL-GUID", text);
    ASSERT_EQ(0, app.getBackupSet()->getGUIDStr(text, nullptr));
    EXPECT_EQ("BS-GUID", text);
    ASSERT_EQ(0, app.getSubclient()->getGUIDStr(text, nullptr));
    EXPECT_EQ("GUID-1", text);
    // Made from the number after the colon alone: 1 finds 2:1. The release then comes through that
    // application's client, full, whose fourth part is 16.
    Subclient byAppId(1ul);
    unsigned long release = 0;
    bool tranLog = false;
    ASSERT_EQ(0, byAppId.getClientVersion(release, nullptr));
    EXPECT_EQ(16u, release);
    ASSERT_EQ(0, byAppId.isTranLogSubclient(tranLog, nullptr));
    EXPECT_TRUE(tranLog);
    EXPECT_EQ(0, RYClient("noplatform", false, 0).getGUIDStr(text, nullptr));
    EXPECT_EQ("CL-45", text);

    // Every look-up can be refused with a code of the test's choice.
    rysite::ScopedRefusal refuse("RYClient::getGUIDStr", 7);
    // The same client object gave CL-GUID above, so a refusal also reaches views that already
    // exist.
    EXPECT_EQ(7, client->getGUIDStr(text, nullptr));
}

TEST_F(ApplicationIds, MissingValuesMakeTheViewsFail) {
    ApplicationId plain(2, 2);
    // The odd starting values here and below (7, 9, "kept") show that a failed call leaves the
    // caller's variable untouched.
    unsigned long type = 7;
    EXPECT_NE(0, plain.getAppType(type));
    EXPECT_EQ(7u, type);
    EXPECT_NE(0, plain.getLastError());
    EXPECT_FALSE(plain.getErrorString().empty());
    // 2:2 leaves its instance name empty, so there is no instance view at all; its backup set and
    // subclient are named, so those views exist and only their GUID calls fail.
    EXPECT_EQ(nullptr, plain.getInstance());
    EXPECT_EQ("", plain.getSubclient()->getGUIDStr());
    int code = 9;
    EXPECT_NE(0, plain.getClient()->getPlatformCode(code, nullptr));
    EXPECT_EQ(9, code);
    unsigned long id = 0;
    // The id 44 is well formed, yet the bad platform code x costs the client its whole entry.
    EXPECT_NE(0, RYClient("badcode", false, 0).getClientId(id, nullptr)) << "a malformed value is skipped";

    ApplicationId missing(2, 9), tooMany(2, 3);
    EXPECT_EQ(nullptr, missing.getClient());
    EXPECT_EQ(nullptr, missing.getApplicationType());
    EXPECT_NE(0, missing.getAppType(type));
    EXPECT_NE(0, tooMany.getApplicationId()) << "twelve parts describe nothing";

    std::string text = "kept";
    EXPECT_NE(0, plain.getBackupSet()->getGUIDStr(text, nullptr));
    EXPECT_NE(0, plain.getClient()->getGUIDStr(text, nullptr));
    EXPECT_NE(0, plain.getSubclient()->getGUIDStr(text, nullptr));
    EXPECT_EQ("kept", text);
    unsigned long release = 9;
    EXPECT_NE(0, Subclient(2ul).getClientVersion(release, nullptr)) << "the client's release is not described";
    EXPECT_NE(0, Subclient(99ul).getClientVersion(release, nullptr)) << "no such subclient";
    EXPECT_EQ(9u, release);
    bool tranLog = true;
    // Unlike the other optional parts, an absent transaction-log flag is no failure: the call
    // succeeds and overwrites true with false.
    ASSERT_EQ(0, Subclient(2ul).isTranLogSubclient(tranLog, nullptr));
    EXPECT_FALSE(tranLog);
}
