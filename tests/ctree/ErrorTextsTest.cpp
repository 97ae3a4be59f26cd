// Texts of the engine's error codes.
#include "SampleTables.h"
#include "ctree/isam_codes.h"

#include <climits>
#include <gtest/gtest.h>
#include <set>

namespace {

// Absolute values that have a text; every other value is unknown.
std::set<long long> codesWithText() {
    // Written out apart from the engine's table, so that a text lost or added there shows up. The
    // gaps matter as much as the ranges: 1, 157, 497 and 649, for example, must stay unknown.
    std::set<long long> codes = {0, 370, 645, 646};
    // Both ends belong to the range, so range(2, 156) adds 155 codes.
    auto range = [&](long long from, long long to) {
        for (long long c = from; c <= to; ++c) codes.insert(c);
    };
    range(2, 156);
    range(158, 199);
    range(400, 496);
    range(498, 520);
    range(527, 552);
    range(555, 563);
    range(570, 577);
    range(579, 644);
    range(647, 648);
    range(650, 697);
    range(700, 744);
    range(748, 753);
    return codes;
}

std::string text(int code) {
    std::string out;
    TCtreeTable::errToString(code, out);
    return out;
}

} // namespace

// A negative code has the text of its absolute value with the system code added, as 2 and -2 show.
// A few texts, such as those of 35, 36 and 748, carry the system code for the positive value as
// well. An unknown code gets no addition in either sign. INT_MIN has no positive counterpart in an
// int, so it must be answered without being negated.
TEST(ErrorTexts, FoundNegativeAndUnknownCodes) {
    // The system code of the current instance block, -1 without one.
    std::string io = " (sysiocod=" + std::to_string(ctreecodes::sysioCod()) + ")";
    struct Case {
        int code;
        std::string expected;
    } cases[] = {
        {0, "No error"},
        {2, "Key value already exists"},
        {-2, "Key value already exists" + io},
        {8, "sysiocod value when FNOP_ERR caused by conflicting open requests (server)"},
        {-8, "sysiocod value when FNOP_ERR caused by conflicting open requests (server)" + io},
        {35, "Seek error:  check sysiocod value " + io},
        {36, "Read error:  check sysiocod error " + io},
        {748, "read failed external cause: sysiocod" + io},
        {753, "cannot RST/CLR past special savepoint"},
        {101, "Could not find isam keyno request"},
        {1, "unknown error"},
        {157, "unknown error"},
        {300, "unknown error"},
        {754, "unknown error"},
        {-1, "unknown error"},
        {INT_MIN, "unknown error"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, text(c.code)) << c.code;
}

TEST(ErrorTexts, EveryCodeOfTheTableIsFound) {
    std::set<long long> known = codesWithText();
    // Guards the list above against a slip: its four single codes and the ranges add up to 531.
    EXPECT_EQ(531u, known.size());
    for (int code = -800; code <= 800; ++code) {
        bool found = text(code) != "unknown error";
        // Looks up the absolute value, so each known code must be found in both signs and each
        // unknown one in neither.
        EXPECT_EQ(known.count(code < 0 ? -code : code) == 1, found) << code;
    }
}

TEST(ErrorTexts, MemberTextStaysUntilTheNextCall) {
    Probe<FixedTable> table;
    const char* first = table.errToString(405);
    // Copied at once, because the returned pointer belongs to the table and its text is only good
    // until the next call.
    std::string copy = first;
    EXPECT_EQ("Resource id already added", copy);
    EXPECT_STREQ(copy.c_str(), table.errToString(405));
    EXPECT_STREQ("Resource not found", table.errToString(408));
}
