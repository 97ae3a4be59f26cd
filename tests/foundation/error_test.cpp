// Error values, the platform's small value classes and the configuration reads.
#include "base/CAutoMemory.h"
#include "base/COzError.h"
#include "config/ConfigStore.h"
#include "config/RYPlatformInfo.h"
#include "log/RyLogBackend.h"

#include <gtest/gtest.h>

static COzError openIndex() { return FXErrorUtil::ErrorErrNo(FX_HERE, 2, "cannot open %s", "Control"); }

static COzError passUp() {
    COzError err = openIndex();
    if (err.IsError()) err.Push(FX_HERE);
    return err;
}

TEST(OzError, KindsNumbersAndCodes) {
    struct Case {
        COzError err;
        bool errNo;
        long number;
        bool win32_1168;
    } cases[] = {
        {FXErrorUtil::ErrorErrNo(FX_HERE, 22, "bad %d", 1), true, 22, false},
        {FXErrorUtil::ErrorWin32(FX_HERE, 1168, "not found"), false, 1168, true},
        {FXErrorUtil::ErrorWin32(FX_HERE, 50), false, 50, false},
        {FXErrorUtil::ErrorInt(FX_HERE, -1, "plain"), false, -1, false},
        {FXErrorUtil::ErrorInt(FX_HERE, 0, "zero"), false, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.err.IsError());
        EXPECT_LT(c.err.GetErrorCode(), 0);
        EXPECT_EQ(FXErrorUtil::GetErrNo(c.err), c.number);
        EXPECT_EQ(FXErrorUtil::IsErrNo(c.err, c.number), c.errNo);
        EXPECT_EQ(FXErrorUtil::IsWin32(c.err, 1168), c.win32_1168);
    }
    EXPECT_FALSE(COzError::Success().IsError());
    EXPECT_EQ(COzError::Success().GetErrorCode(), 0);
    EXPECT_EQ(FXErrorUtil::GetErrNo(COzError::Success()), 0);
}

TEST(OzError, CopiesShareDetailsAndThePushChain) {
    COzError err = passUp();
    COzError copy = err;
    copy.Push(FX_HERE);
    std::string text = err.AsString();
    EXPECT_NE(text.find("cannot open Control"), std::string::npos);
    EXPECT_NE(text.find("errno 2"), std::string::npos);
    EXPECT_NE(text.find("openIndex"), std::string::npos);
    EXPECT_NE(text.find("passUp"), std::string::npos);
    // The push through the copy shows in the original: three locations.
    size_t locations = 0;
    for (size_t at = text.find("\n  at "); at != std::string::npos; at = text.find("\n  at ", at + 1)) ++locations;
    EXPECT_EQ(locations, 3u);
    {
        COzError scoped = err;
        err = COzError::Success();
    }
    EXPECT_EQ(copy.AsString(), text);
    EXPECT_FALSE(err.IsError());
}

TEST(OzError, APushMayCarryTheStepsOwnText) {
    COzError err = passUp();
    err.Push(FX_HERE, "Failed to list files for container [%s]", "A");
    err.Push(FX_HERE);
    std::string text = err.AsString();
    size_t note = text.find(": Failed to list files for container [A]");
    ASSERT_NE(note, std::string::npos);
    EXPECT_EQ(text.find("Failed to list files", note + 3), std::string::npos) << "once";
    std::string last = text.substr(text.rfind("\n  at "));
    EXPECT_EQ(last.find("): "), std::string::npos) << "the later plain push adds no text: " << last;
    COzError none;
    none.Push(FX_HERE, "%s", "nothing to add to");
    EXPECT_EQ(none.AsString(), "success");
}

TEST(OzError, PositiveCodesAreNoError) {
    COzError ok;
    EXPECT_FALSE(ok.IsError());
    EXPECT_EQ(ok.AsString(), "success");
}

TEST(PlatformValues, AutoMemoryStringsAndIntervals) {
    CAutoMemory<char> mem(16);
    mem.SetValidSize(0);
    EXPECT_EQ(mem.Ptr_const(), nullptr);
    char outside[4] = {'a', 'b', 'c', 0};
    {
        CAutoMemory<char> borrowed;
        borrowed.Attach(outside, 4);
        EXPECT_EQ(borrowed.Ptr_const(), outside);
    }
    EXPECT_STREQ(outside, "abc"); // not owned: survives the destructor

    COzString empty;
    ASSERT_NE(empty.c_str(), nullptr);
    EXPECT_STREQ(empty.c_str(), "");
    COzString s("n=");
    s += static_cast<short>(-3);
    s += ',';
    s += 7;
    s += ',';
    s += 18446744073709551615ULL;
    s += ',';
    s += 0.5;
    EXPECT_STREQ(s.c_str(), "n=-3,7,18446744073709551615,0.5");
    EXPECT_EQ((COzString("a") + COzString("b")).Length(), 2u);

    EXPECT_EQ(CTimeInterval::FromSeconds(3).Units(), 30000000);
    EXPECT_EQ(CTimeInterval(15000).AsMilliseconds(), 1);
    EXPECT_EQ(CTimeInterval(-15000).AsMilliseconds(), -1);
    EXPECT_EQ(rycast::llu(4294967295u), 4294967295ULL);
}

TEST(PlatformValues, ConfigFileSectionsAreKeptExactly) {
    auto& store = ryconfig::Store::instance();
    store.loadText("# comment\n[SpoolNode]\nheartBeatPeriod = 300\n[~SpoolNode]\nheartBeatPeriod=5\n");
    std::string v;
    EXPECT_TRUE(store.get("SpoolNode", "heartBeatPeriod", v));
    EXPECT_EQ(v, "300");
    EXPECT_TRUE(store.get("~SpoolNode", "heartBeatPeriod", v));
    EXPECT_EQ(v, "5");
    {
        ryconfig::ScopedValue hide("SpoolNode", "heartBeatPeriod", 1);
        store.remove("SpoolNode", "heartBeatPeriod");
        EXPECT_FALSE(store.has("SpoolNode", "heartBeatPeriod"));
    }
    EXPECT_TRUE(store.get("SpoolNode", "heartBeatPeriod", v));
    EXPECT_EQ(v, "300");
    store.loadText("");
}

// A header keeps its values whatever a saved file adds around it: a byte-order mark before the
// first one, a comment after one. A header left open keeps its values out of the section above.
TEST(PlatformValues, ConfigHeadersWithAMarkOrACommentKeepTheirValues) {
    auto& store = ryconfig::Store::instance();
    store.loadText("\xEF\xBB\xBF[Identity]\nsFocus=Instance007\n"
                   "[~SpoolNode]\nheartBeatPeriod=5\n"
                   "[SpoolNode] ; main settings\nheartBeatPeriod=600\n"
                   "[Broken\nnRoles=9\n");
    std::string v;
    EXPECT_TRUE(store.get("Identity", "sFocus", v));
    EXPECT_EQ(v, "Instance007");
    EXPECT_FALSE(store.has("", "sFocus"));
    EXPECT_TRUE(store.get("~SpoolNode", "heartBeatPeriod", v));
    EXPECT_EQ(v, "5");
    EXPECT_TRUE(store.get("SpoolNode", "heartBeatPeriod", v));
    EXPECT_EQ(v, "600");
    EXPECT_FALSE(store.has("SpoolNode", "nRoles"));
    store.loadText("");
}

// A configured number is found only when its whole text is one: what merely begins with a number
// is not that number, and its reader's default applies. Leading zeros are decimal (no setting is
// octal); 0x is hexadecimal.
TEST(PlatformValues, ConfiguredNumbersAreReadWhole) {
    struct Row {
        const char* text;
        bool found;
        unsigned long value;
    };
    const Row rows[] = {{"5m", false, 0},  {"1,000", false, 0}, {"1e3", false, 0},   {"3.5", false, 0},
                        {"10abc", false, 0}, {"-1", false, 0},  {"+5", false, 0},    {"", false, 0},
                        {"  ", false, 0},    {"7", true, 7},     {" 42 ", true, 42}, {"0x10", true, 16},
                        {"300\t", true, 300}, {"010", true, 10},  {"08", true, 8},     {"0", true, 0},
                        {"0x", false, 0},    {"0x0x5", false, 0}, {"0X1f", true, 31}};
    RYPlatformInfo info;
    for (const Row& row : rows) {
        ryconfig::ScopedValue value("SpoolNode", "heartBeatPeriod", std::string(row.text));
        unsigned long read = 99;
        EXPECT_EQ(info.getNumber("SpoolNode", "heartBeatPeriod", &read) != 0, row.found) << '"' << row.text << '"';
        EXPECT_EQ(read, row.found ? row.value : 99ul) << '"' << row.text << '"';
        EXPECT_EQ(info.getRegInt("SpoolNode", "heartBeatPeriod", 300), row.found ? int(row.value) : 300);
    }
    ryconfig::ScopedValue withNul("SpoolNode", "heartBeatPeriod", std::string("5\0" "0", 3));
    EXPECT_EQ(info.getRegInt("SpoolNode", "heartBeatPeriod", 300), 300);
}

// A byte-order mark at the start of a later header (two saved files joined into one) is no part
// of that header either: its values stay in their own section.
TEST(PlatformValues, ConfigHeaderAfterAJoinedFileMarkKeepsItsValues) {
    auto& store = ryconfig::Store::instance();
    store.loadText("\xEF\xBB\xBF[~SpoolNode]\nheartBeatPeriod=5\n"
                   "\xEF\xBB\xBF[SpoolNode]\nheartBeatPeriod=600\n");
    std::string v;
    EXPECT_TRUE(store.get("~SpoolNode", "heartBeatPeriod", v));
    EXPECT_EQ(v, "5");
    EXPECT_TRUE(store.get("SpoolNode", "heartBeatPeriod", v));
    EXPECT_EQ(v, "600");
    store.loadText("");
}

// getRegInt takes only a number that fits an int: one past it is not found, never cut to its
// low bits ("4294967297" is not 1 session, "2147483648" not a negative count).
TEST(PlatformValues, ConfiguredIntPastItsTypeIsNotFound) {
    const struct {
        const char* text;
        int read;
    } rows[] = {{"2147483647", 2147483647}, {"2147483648", 300}, {"4294967297", 300}, {"0x100000001", 300}};
    RYPlatformInfo info;
    for (const auto& row : rows) {
        ryconfig::ScopedValue value("SpoolNode", "nRoles", std::string(row.text));
        EXPECT_EQ(info.getRegInt("SpoolNode", "nRoles", 300), row.read) << row.text;
    }
}

// Every configured number is held to the range of the type it is read into: past it, the value
// is not found (never its low bits) and a line says why, once.
TEST(PlatformValues, ConfiguredNumbersPastTheirTypeAreNotFoundWithALine) {
    const struct {
        const char* text;
        bool found;
    } rows[] = {{"4294967295", true},  {"4294967296", false}, {"4294967297", false},
                {"4294967396", false}, {"18446744073709551615", false}, {"18446744073709551616", false}};
    RYPlatformInfo info;
    for (const auto& row : rows) {
        ryconfig::ScopedValue value("SpoolNode", "nDocumentBatchSize", std::string(row.text));
        rylog::Capture lines;
        unsigned int read = 99;
        EXPECT_EQ(info.getNumber("SpoolNode", "nDocumentBatchSize", &read) != 0, row.found) << row.text;
        EXPECT_EQ(read, row.found ? 4294967295u : 99u) << row.text;
        EXPECT_EQ(lines.count("nDocumentBatchSize"), row.found ? 0u : 1u) << row.text;
        info.getNumber("SpoolNode", "nDocumentBatchSize", &read);
        EXPECT_EQ(lines.count("nDocumentBatchSize"), row.found ? 0u : 1u) << "said once: " << row.text;
    }
    unsigned int read = 9;
    EXPECT_EQ(info.getNumber("SpoolNode", "nMissing", &read), 0);
    EXPECT_EQ(read, 9u);
}

// A value is the whole text after '=': a comment after it is part of it, so "5 ; comment" is no
// number. Such a value read as 5 in earlier releases; the line says why it is not read now.
TEST(PlatformValues, AValueWithACommentAfterItIsNotANumberAndSaysSo) {
    auto& store = ryconfig::Store::instance();
    store.loadText("[Indexing]\nnCleanupIntervalSec=5 ; five seconds\nnStatsIntervalSec=7 # seven\n");
    RYPlatformInfo info;
    rylog::Capture lines;
    unsigned long read = 99;
    EXPECT_FALSE(info.getNumber("Indexing", "nCleanupIntervalSec", &read));
    EXPECT_EQ(info.getRegInt("Indexing", "nStatsIntervalSec", 300), 300);
    EXPECT_EQ(read, 99ul);
    EXPECT_EQ(lines.count("a comment after a value is part of it"), 2u);
    store.loadText("");
}

// A reader that keeps its value in an int reads it as one: past int it is not found, never its
// low bits (a platform type of 2^32+1 is not type 1) nor a negative number.
TEST(PlatformValues, ANumberReadIntoAnIntIsNotFoundPastIt) {
    const struct {
        const char* text;
        int type;
    } rows[] = {{"2147483647", 2147483647}, {"2147483648", 0}, {"4294967297", 0}, {"-1", 0}};
    for (const auto& row : rows) {
        ryconfig::ScopedValue value("Identity", "nPlatformType", std::string(row.text));
        EXPECT_EQ(RYPlatformInfo::getRYPlatformType(), row.type) << row.text;
    }
}
