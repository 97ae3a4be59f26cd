// The numbers and GUIDs of the application views (type number, instance and backup-set ids,
// subclient GUID, client platform code): read from the optional parts of the description,
// and each view call fails where the description leaves its value out.
#include "config/ConfigStore.h"
#include "site/ApplicationId.h"

#include <gtest/gtest.h>

namespace {

const char* const kSite = R"(
[Clients]
full=42|3
plain=43
badcode=44|x

[Applications]
2:1=full|File System|inst|set|sub|11|5|6|GUID-1
2:2=plain|File System||set|sub
2:3=full|a|b|c|d|1|2|3|4|5
)";

class ApplicationIds : public ::testing::Test {
protected:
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
}

TEST_F(ApplicationIds, MissingValuesMakeTheViewsFail) {
    ApplicationId plain(2, 2);
    unsigned long type = 7;
    EXPECT_NE(0, plain.getAppType(type));
    EXPECT_EQ(7u, type);
    EXPECT_NE(0, plain.getLastError());
    EXPECT_FALSE(plain.getErrorString().empty());
    EXPECT_EQ(nullptr, plain.getInstance());
    EXPECT_EQ("", plain.getSubclient()->getGUIDStr());
    int code = 9;
    EXPECT_NE(0, plain.getClient()->getPlatformCode(code, nullptr));
    EXPECT_EQ(9, code);
    unsigned long id = 0;
    EXPECT_NE(0, RYClient("badcode", false, 0).getClientId(id, nullptr)) << "a malformed value is skipped";

    ApplicationId missing(2, 9), tooMany(2, 3);
    EXPECT_EQ(nullptr, missing.getClient());
    EXPECT_EQ(nullptr, missing.getApplicationType());
    EXPECT_NE(0, missing.getAppType(type));
    EXPECT_NE(0, tooMany.getApplicationId()) << "ten parts describe nothing";
}
