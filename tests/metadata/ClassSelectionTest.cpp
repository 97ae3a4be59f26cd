// The metadata class a factory uses: the configuration of the application's backup agent
// may force class 1 or 2, read from the section that the application type names.
#include "Indexing/Metadata/JobInfoMetadataFactoryPrivate.h"
#include "config/ConfigStore.h"
#include "site/ApplicationId.h"

#include <gtest/gtest.h>

namespace {

// The application table is shared by the whole process, so it is emptied before and after each
// test. Most entries use the type number as application id too, which lets the tests name a type
// by its application.
class ClassSelection : public ::testing::Test {
protected:
    void SetUp() override {
        rysite::ApplicationTable::instance().clear();
        put(11, "11");
        put(81, "81");
        put(53, "53");
        put(29, "29");
        put(5, "5");
        // Application 99 exists but its type field, the sixth, is empty. It stands for a type that
        // can't be read, as opposed to an application that is not in the table.
        rysite::ApplicationTable::instance().put(2, 99, {"c", "NoNumber", "", "bs", "sc", "", "", "", ""});
    }
    void TearDown() override { rysite::ApplicationTable::instance().clear(); }
    static void put(unsigned int app, const std::string& type) {
        rysite::ApplicationTable::instance().put(2, app, {"c", "T", "", "bs", "sc", type, "", "", ""});
    }
};

} // namespace

TEST_F(ClassSelection, ConfiguredValueForcesTheClass) {
    struct {
        const char* value; // null: not configured
        // A configured 2 gives class 2, and the other nonzero values tried (1, 3 and 7) give class
        // 1. A 0 acts like no setting and leaves the asked class, even when that is 0.
        uint32_t asked, expected;
    } table[] = {
        {"2", 1, 2}, {"2", 0, 2}, {"1", 2, 1}, {"3", 2, 1}, {"7", 0, 1}, {"0", 2, 2}, {nullptr, 2, 2}, {nullptr, 0, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.value ? row.value : "none");
        // The pointers allow a row without a setting, and they drop the values at the end of each
        // pass so that the next row starts unconfigured.
        std::unique_ptr<ryconfig::ScopedValue> store, reader;
        if (row.value) {
            store.reset(new ryconfig::ScopedValue("FileSystemFetchling", "nUseMetadataStoreMethod", row.value));
            reader.reset(new ryconfig::ScopedValue("FileSystemFetchling", "nUseMetadataReaderMethod", row.value));
        }
        CJobInfoMetadataFactoryPrivate factory("ms", "", 7, 7, 2, 11, 0, 0);
        uint32_t cls = row.asked;
        EXPECT_FALSE(factory.GetMetadataStoreRegOverride(cls).IsError());
        EXPECT_EQ(row.expected, cls);
        // The store call may have overwritten the class, so it is set back before the reader
        // setting is tried.
        cls = row.asked;
        EXPECT_FALSE(factory.GetMetadataReaderRegOverride(cls).IsError());
        EXPECT_EQ(row.expected, cls);
    }
}

TEST_F(ClassSelection, SectionFollowsTheApplicationType) {
    struct {
        uint64_t orbgrid, app;
        const char* section;
    } table[] = {
        {2, 11, "FileSystemFetchling"}, {2, 81, "MSSQLFetchling"}, {2, 53, "MSExchangeDBFetchling"},
        {2, 29, "FileSystemFetchling"}, {2, 5, "iFetchling"},      {0, 11, "iFetchling"},
        {2, 0, "iFetchling"},
    };
    for (const auto& row : table) {
        CJobInfoMetadataFactoryPrivate factory("", "", 1, 1, row.orbgrid, row.app, 0, 0);
        std::string section;
        EXPECT_FALSE(factory.GetAppRegistryHomeSection(section).IsError());
        EXPECT_EQ(row.section, section) << row.app;
    }
    EXPECT_EQ(IsUnixFsBackupSetType(0), false) << "type 0 uses the default section";
}

TEST_F(ClassSelection, FailedTypeLookUpIs1627AndKeepsTheAskedClass) {
    // The default section holds a forced class 2. The class staying at 1 below therefore shows
    // that a failed look-up returns before the setting is applied, even though the section name
    // was already set to the default.
    ryconfig::ScopedValue forced("iFetchling", "nUseMetadataStoreMethod", "2");
    for (uint64_t app : {99u, 12345u}) { // type number unknown; application unknown
        CJobInfoMetadataFactoryPrivate factory("", "", 1, 1, 2, app, 0, 0);
        std::string section = "x";
        COzError err = factory.GetAppRegistryHomeSection(section);
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(1627, err.details()->number);
        EXPECT_EQ("iFetchling", section);
        uint32_t cls = 1;
        EXPECT_TRUE(factory.GetMetadataStoreRegOverride(cls).IsError());
        EXPECT_EQ(1u, cls);
    }
}

TEST_F(ClassSelection, TypeIsLookedUpOncePerFactory) {
    CJobInfoMetadataFactoryPrivate factory("", "", 1, 1, 2, 81, 0, 0);
    std::string section;
    factory.GetAppRegistryHomeSection(section);
    // The entry changes to type 11, which would select FileSystemFetchling. The factory keeps the
    // type from its first look-up, so later changes to the table do not reach it.
    rysite::ApplicationTable::instance().put(2, 81, {"c", "T", "", "bs", "sc", "11", "", "", ""});
    factory.GetAppRegistryHomeSection(section);
    EXPECT_EQ("MSSQLFetchling", section);
}
