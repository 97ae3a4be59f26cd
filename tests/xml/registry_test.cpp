// The class tables: sound as loaded, and holding the identities the system fixes.
#include "xml/KZMessages.h"

#include <gtest/gtest.h>

#include <typeinfo>

// Holds the loaded class tables against literal values written here, against the typed C++ classes
// the factories make, and against the enumeration lookups. A class is reached by its (subsystem,
// class index) pair or by its tag, and both ways must end at the same definition; from there a
// field is found by its number. The factory test walks the registry's own list, so a class added
// to the tables is checked without a change here. The last test repeats the registration of four
// subsystems and expects no table problem after it.
TEST(KZRegistry, TablesLoadWithoutProblems) {
    for (const std::string& problem : KZRegistry::tableProblems()) ADD_FAILURE() << problem;
    EXPECT_GT(KZRegistry::all().size(), 150u);
}

// Identities that peers rely on, as the system gives them: a typo in a table shows here.
TEST(KZRegistry, KnownIdentities) {
    // In these rows the top byte of a tag is the subsystem number: 48 is 0x30, 100 is 0x64. The
    // low three bytes are not the class index: class 220 of subsystem 48 has 0xf88958 there, so a
    // registered tag cannot be computed from the pair.
    struct Known {
        int subsystem, classIndex;
        uint32_t tag;
        const char* name;
    } known[] = {
        {48, 220, 0x30f88958, "Indexing::ProcessFilesResp"},
        {48, 260, 0x307F3293, "Indexing::UpdateIndexInfoV2"},
        {48, 58, 0x30381489, "Indexing::SendDirChangeReq"},
        {48, 323, 0x307D30A5, "Indexing::RFCInitParams"},
        {48, 141, 0x3052b594, "Indexing::BrowseReq"},
        {9, 45, 0x09000111, "KZSession::rysExecuteRemoteCommandType"},
        {9, 60, 0x09fbf786, "KZSession::LaunchOnDemandServiceReq"},
        {18, 46, 0x128c0c7a, "RyEntities::GenericEntity"},
        {20, 16, 0x14000068, "Common::RemoteIndexingCmd"},
        {27, 28, 0x1b58e53e, "Annotation::SearchCriteriaDef"},
        {30, 2323, 0x1E6B9BB1, "App::JobReference"},
        {30, 1951, 0x1e088621, "App::ShareDescription"},
        {100, 92, 0x644c8485, "databrowse::BrowseRequest"},
        {100, 101, 0x646bc10b, "databrowse::BrowseResponse"},
        {100, 94, 0x64fd9174, "databrowse::BrowseData"},
        {101, 0, 0x65F65749, "IdxMetadata::IdxDbInfo"},
        {101, 1, 0x651935BA, "IdxMetadata::ObjectInfo"},
        {101, 93, 0x65f4850c, "IdxMetadata::IdxMetaData"},
    };
    for (const Known& k : known) {
        SCOPED_TRACE(k.name);
        const KZClassDef* byPair = KZRegistry::byPair(k.subsystem, k.classIndex);
        ASSERT_NE(byPair, nullptr);
        EXPECT_EQ(byPair->tag, k.tag);
        EXPECT_EQ(byPair->name, k.name);
        // Compares pointers: both lookups must give one shared definition object, not two equal
        // ones.
        EXPECT_EQ(KZRegistry::byTag(k.tag), byPair);
    }
    // Tags of replies that are recognised by tag alone.
    EXPECT_EQ(Indexing::GetIndexCacheDirResp::Tag, 0x30E6A577u);
    EXPECT_EQ(Indexing::BackupDoneAck::Tag, 0x30D3C965u);
    EXPECT_EQ(Indexing::IndexingServiceStarted::Tag, 0x30FFFE1Cu);
    EXPECT_EQ(Common::Ack::Tag, 0x14000067u);
    EXPECT_EQ(databrowse::SecuredBrowseRequest::Tag, 0x6432f9f8u);
}

// The name hashes the system gives, on the fields that carry them.
TEST(KZRegistry, KnownFieldAddresses) {
    struct Address {
        uint32_t tag;
        int ordinal, number;
        uint32_t hash;
    } known[] = {
        {0x30f88958, 3, 6, 0xeae51c},  {0x307D30A5, 7, 10, 0xBC3F5F}, {0x307D30A5, 1, 1, 0x590ACB},
        {0x307D30A5, 2, 2, 0x739770},  {0x1E6B9BB1, 3, 3, 0x10E449},  {0x1E6B9BB1, 4, 4, 0x9A9B8},
        {0x65F4850C, 1, 1, 0xB4E5D0},  {0x651935BA, 13, 16, 0x907A48}, {0x651935BA, 14, 20, 0xC21292},
        {0x651935BA, 12, 15, 0x843769}, {0x65F65749, 2, 5, 0xB81AC0},  {0x65F4850C, 11, 11, 0x543D21},
        {0x65999426, 1, 1, 0x309689},  {0x65F4850C, 36, 36, 0x80960C}, {0x65185EA9, 1, 1, 0x437CE7},
    };
    for (const Address& a : known) {
        // The number is switched back to decimal because std::hex would otherwise stay in force
        // for it.
        SCOPED_TRACE(testing::Message() << std::hex << a.tag << " field " << std::dec << a.number);
        const KZClassDef* def = KZRegistry::byTag(a.tag);
        ASSERT_NE(def, nullptr);
        // The lookup goes by number, which can differ from the ordinal: number 6 of 0x30f88958 has
        // ordinal 3. The ordinal and the hash are then what is left to check.
        const KZFieldDef* field = def->field(a.number);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->ordinal, a.ordinal);
        EXPECT_EQ(field->hash, a.hash);
    }
}

// Every class is made as its typed class where it has one, and the typed constants agree with
// the tables; classes of subsystems 48 and 20 carry their header class.
TEST(KZRegistry, FactoriesMakeTheTypedClasses) {
    for (const KZClassDef* def : KZRegistry::all()) {
        // Enumerations stand in the same list as the message classes, but the checks below are for
        // messages.
        if (def->isEnum) continue;
        SCOPED_TRACE(def->name);
        std::unique_ptr<KZMessageBase> made(KZMessageBase::create(def->subsystem, def->classIndex));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->getTagID(), def->tag);
        EXPECT_EQ(made->getClassIndex(), def->classIndex);
        EXPECT_STREQ(made->getTagName(), def->name.c_str());
        if (def->subsystem == 48) {
            // message_test.cpp casts a subsystem-48 message to this header class with static_cast,
            // which is valid only if the factory really made an object derived from it.
            EXPECT_NE(dynamic_cast<Indexing::RYSNBaseMsg*>(made.get()), nullptr);
        }
        if (def->subsystem == 20) {
            EXPECT_NE(dynamic_cast<Common::BaseMsg*>(made.get()), nullptr);
        }
    }
    EXPECT_EQ(typeid(*std::unique_ptr<KZMessageBase>(KZMessageBase::create(100, 94))), typeid(databrowse::BrowseData));
    // Creation by pair has no fallback: an unknown pair gives null, where an unknown tag below
    // still gives a message.
    EXPECT_EQ(KZMessageBase::create(48, 99999), nullptr);
    // A tag nobody knows still makes a message, with the subsystem's header.
    std::unique_ptr<KZMessageBase> unknown(KZMessageBase::createByTag(0x30123456));
    EXPECT_NE(dynamic_cast<Indexing::RYSNBaseMsg*>(unknown.get()), nullptr);
    EXPECT_STREQ(unknown->getTagName(), "Unknown");
    EXPECT_EQ(unknown->getClassIndex(), -1);
}

TEST(KZRegistry, EnumerationNamesAndAnnotations) {
    EXPECT_EQ(KZMessageBase::getEnumString(100, "FilteredBrowseField", 2), "ModifiedTime");
    // An unknown value and an unknown enumeration both give the empty string, so a caller cannot
    // tell the two apart by the result.
    EXPECT_EQ(KZMessageBase::getEnumString(100, "FilteredBrowseField", 999), "");
    EXPECT_EQ(KZMessageBase::getEnumString(100, "NoSuchEnum", 2), "");

    const KZClassDef* def = KZMessageBase::GetClassDef(100, 177);
    ASSERT_NE(def, nullptr);
    struct Case {
        int64_t id;
        int64_t type;
    } cases[] = {{2, 5}, {5, 2}, {6, 0}, {49, 0}};
    for (const Case& c : cases) {
        Annotation::SearchCriteriaDef annotation;
        std::string name = KZMessageBase::getEnumString(100, "FilteredBrowseField", c.id);
        // FillAnnotation takes a member's name, so the id is turned into its name first: id 2
        // becomes "ModifiedTime", and field 0 of the annotation must then read 5.
        ASSERT_EQ(XMLDecoder::FillAnnotation(def, &annotation, name), 0) << name;
        // Checked apart from the value because an unset integer also reads as 0, which is the type
        // two of the cases expect.
        EXPECT_TRUE(annotation.isset(0));
        EXPECT_EQ(annotation.getint64(0), c.type) << name;
    }
    Annotation::SearchCriteriaDef annotation;
    EXPECT_EQ(XMLDecoder::FillAnnotation(def, &annotation, "NoSuchMember"), -1);
    EXPECT_EQ(XMLDecoder::FillAnnotation(nullptr, &annotation, "Size"), -1);
    // The definition of a message class, here databrowse::BrowseRequest, is refused like a null
    // one.
    EXPECT_EQ(XMLDecoder::FillAnnotation(KZMessageBase::GetClassDef(100, 92), &annotation, "Size"), -1);
}

TEST(KZRegistry, RegisterSubsystemIsIdempotent) {
    for (int i = 0; i < 3; ++i) {
        Indexing::RegisterSubsystem();
        IdxMetadata::RegisterSubsystem();
        Common::RegisterSubsystem();
        databrowse::RegisterSubsystem();
    }
    EXPECT_TRUE(KZRegistry::tableProblems().empty());
}
