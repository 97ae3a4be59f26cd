// Query normalisation: criteria in user terms become the values and operators the index
// compares, on a fixed clock (Wednesday 2025-03-12 12:00:00) in a fixed zone.
#include "base/RyClock.h"
#include "remoteIndexOps/ParseQuery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace databrowse;

// Builds queries from small tables, runs ParseQuery on them in place and compares what each
// criterion has become. In rows go through criterion() and query() into messages, and outcome()
// reads the messages back into Out rows. The fixture pins zone and time first, since relative
// dates and named ranges are worked out from both; some tests call the date helpers directly.
// kNoOp stands for an unset operator or unit in both directions, so a row can tell an absent field
// from one set to 0.
const int64_t kNoOp = -1;

// Takes the month as 1 to 12. timegm ignores TZ, so expected times stay the same whatever
// ScopedZone has set.
time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// The process's zone for one test.
class ScopedZone {
public:
    // Changes the environment of the whole process, so it must not overlap with threads that read
    // local time.
    explicit ScopedZone(const char* zone) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        // Copied before setenv, which may invalidate the pointer getenv gave.
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library take up the new TZ now.
        tzset();
    }
    ~ScopedZone() {
        // A TZ that was not set is removed again, not set to empty, because the C library treats
        // the two differently. Nested zones unwind in reverse: the New York test falls back to the
        // fixture's UTC, then to the caller's zone.
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// Filled by position as id, operator, unit, values, so {5, kNoOp, 1, {"10"}} has unit 1 and no
// operator.
struct In {
    int64_t id;
    int64_t op = kNoOp;
    int64_t unit = kNoOp;
    std::vector<std::string> values = {};
};

// The order differs from In: the values come before the unit, so that rows expecting no unit can
// leave it off.
struct Out {
    int64_t op;
    std::vector<std::string> values;
    int64_t unit = kNoOp;
};

// Fields given as kNoOp, and an empty value list, are left unset in the message; this is how the
// "without value" rows come about.
Criteria criterion(const In& in) {
    Criteria c;
    FilteredBrowseCriteriaValue* v = c.getobject<FilteredBrowseCriteriaValue>(1);
    v->setint64(1, in.id);
    if (in.op != kNoOp) v->setint64(2, in.op);
    if (in.unit != kNoOp) v->setint64(3, in.unit);
    if (!in.values.empty()) v->setstringlist(4, &in.values);
    return c;
}

// Field 1 is the type, which ParseQuery needs before it touches a query. The criteria keep their
// order, which matters where a priority carries over to a later one.
Query query(const std::vector<In>& criteria, bool typed = true) {
    Query q;
    if (typed) q.setint64(1, 0);
    for (const In& in : criteria) q.getlist<Criteria>(11)->push_back(criterion(in));
    return q;
}

std::vector<Out> outcome(Query& q) {
    std::vector<Out> out;
    for (Criteria& c : *q.getlist<Criteria>(11)) {
        FilteredBrowseCriteriaValue* v = c.getobject<FilteredBrowseCriteriaValue>(1);
        Out o{v->isset(2) ? v->getint64(2) : kNoOp, *v->getstringlist(4), v->isset(3) ? v->getint64(3) : kNoOp};
        out.push_back(o);
    }
    return out;
}

std::string t(time_t seconds) { return std::to_string(static_cast<long long>(seconds)); }

// Members are built in this order and destroyed in reverse: the clock must exist before it is
// installed and outlive its installation.
class ParseQueryTest : public ::testing::Test {
protected:
    ParseQueryTest() : zone("UTC"), clock(utc(2025, 3, 12, 12)), installed(&clock) {}

    ScopedZone zone;
    ryclock::FakeClock clock;
    ryclock::ScopedClock installed;
};

TEST_F(ParseQueryTest, EachFieldIsRewrittenByItsRule) {
    const time_t now = utc(2025, 3, 12, 12);
    struct Case {
        const char* name;
        std::vector<In> in;
        std::vector<Out> out;
    };
    // Sizes are multiplied out in the first value only: 10 with unit 1 gives 10 * 1048576 =
    // 10485760, while "7" stays. In unit 2 the limit is 8589934591 * 2^30 = 2^63 - 2^30; one more
    // gives 2^63, which a signed 64-bit number cannot hold. Relative days count back from now and
    // stop at 0: 30000 days are 2592000000 seconds, more than have passed since 1970. A negative
    // count gives now.
    const Case cases[] = {
        {"plain field keeps its values", {{7, kNoOp, kNoOp, {"a", "b", "c"}}}, {{7, {"a", "b", "c"}}}},
        {"plain field keeps its operator", {{44, 2, kNoOp, {"x"}}}, {{2, {"x"}}}},
        {"plain field without values", {{6}}, {{7, {}}}},
        {"priority word", {{9, kNoOp, kNoOp, {"LOW"}}}, {{0, {"0"}}}},
        {"priority carried to a later criterion", {{9, 4, kNoOp, {"HIGH"}}, {9}}, {{4, {"2"}}, {0, {"2"}}}},
        {"priority alone without value", {{9}}, {{0, {""}}}},
        {"priority of another text", {{9, kNoOp, kNoOp, {"urgent"}}}, {{0, {"urgent"}}}},
        {"true", {{15, kNoOp, kNoOp, {"true"}}}, {{13, {"0"}}}},
        {"false", {{15, 4, kNoOp, {"false"}}}, {{0, {"0"}}}},
        {"yes/no other text", {{15, 4, kNoOp, {"maybe"}}}, {{4, {"maybe"}}}},
        {"yes/no without value", {{15}}, {{0, {}}}},
        {"folder name", {{16, kNoOp, kNoOp, {"docs"}}}, {{5, {"\\**\\docs\\**\\*"}}}},
        {"folder pattern", {{16, 0, kNoOp, {"\\x\\*"}}}, {{0, {"\\x\\*"}}}},
        {"folder missing", {{16}}, {{5, {"\\**\\*"}}}},
        {"item state", {{49, kNoOp, kNoOp, {"ShowOnly"}}}, {{9, {"stub"}}}},
        {"item state other", {{49, 1, kNoOp, {"All", "x"}}}, {{1, {"All"}}}},
        {"item state without value", {{49}}, {{0, {}}}},
        {"two dates", {{2, kNoOp, kNoOp, {"100", "200"}}}, {{1, {"200"}}, {3, {"100"}}}},
        {"relative lt", {{2, kNoOp, kNoOp, {"3/lt"}}}, {{2, {t(now - 3 * 86400)}}}},
        {"relative without operator", {{3, 4, kNoOp, {"3/"}}}, {{0, {t(now - 3 * 86400)}}}},
        {"relative negative gt", {{4, kNoOp, kNoOp, {"-3/gt"}}}, {{4, {t(now)}}}},
        {"relative before 1970", {{10, kNoOp, kNoOp, {"30000/lt"}}}, {{2, {"0"}}}},
        {"relative count beyond 64 bits", {{10, kNoOp, kNoOp, {"200000000000000/lt"}}}, {{2, {"0"}}}},
        {"relative digits beyond 64 bits", {{10, kNoOp, kNoOp, {"99999999999999999999999/gt"}}}, {{4, {"0"}}}},
        {"unexpected date", {{2, kNoOp, kNoOp, {"soon"}}}, {{0, {"soon"}}}},
        {"date without value", {{2, 3}}, {{3, {}}}},
        {"size in megabytes", {{5, kNoOp, 1, {"10", "7"}}}, {{0, {"10485760", "7"}, 3}}},
        {"size in kilobytes", {{13, 4, 0, {"2"}}}, {{4, {"2048"}, 3}}},
        {"size of unknown unit", {{14, kNoOp, 7, {"10"}}}, {{0, {"10"}, 3}}},
        {"size without unit", {{36, kNoOp, kNoOp, {"10"}}}, {{0, {"10"}}}},
        // A size whose bytes do not fit in 64 bits stays as it came, its unit with it.
        {"size overflowing", {{45, kNoOp, 2, {"9000000000000000000"}}}, {{0, {"9000000000000000000"}, 2}}},
        {"8 Gi gigabytes", {{45, kNoOp, 2, {"8589934592"}}}, {{0, {"8589934592"}, 2}}},
        {"size of digits beyond 64 bits", {{45, kNoOp, 0, {"99999999999999999999"}}}, {{0, {"99999999999999999999"}, 0}}},
        {"largest size in gigabytes", {{45, kNoOp, 2, {"8589934591"}}}, {{0, {"9223372035781033984"}, 3}}},
        {"field of no special type", {{20, kNoOp, kNoOp, {"x"}}}, {{0, {"x"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new query and a new call for each row: the lone priority expects an empty text
        // although an earlier row carried "2".
        std::vector<Query> queries{query(c.in)};
        ParseQuery(queries, 0);
        std::vector<Out> got = outcome(queries[0]);
        // Stops here on a wrong count, as the loop indexes c.out by the positions of got.
        ASSERT_EQ(got.size(), c.out.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].op, c.out[i].op) << i;
            EXPECT_EQ(got[i].values, c.out[i].values) << i;
            EXPECT_EQ(got[i].unit, c.out[i].unit) << i;
        }
    }
}

TEST_F(ParseQueryTest, NamedRangesSplitIntoEndThenStart) {
    struct Case {
        const char* name;
        time_t from, to;
    };
    // Weeks run from Sunday to Saturday, and each end is the last second inside the range. Ranges
    // of several years leave out the current one: Last5Years in 2025 is 2020 to 2024.
    const Case cases[] = {
        {"Today", utc(2025, 3, 12), utc(2025, 3, 12, 23, 59, 59)},
        {"Yesterday", utc(2025, 3, 11), utc(2025, 3, 11, 23, 59, 59)},
        {"ThisWeek", utc(2025, 3, 9), utc(2025, 3, 15, 23, 59, 59)},
        {"LastWeek", utc(2025, 3, 2), utc(2025, 3, 8, 23, 59, 59)},
        {"ThisMonth", utc(2025, 3, 1), utc(2025, 3, 31, 23, 59, 59)},
        {"LastMonth", utc(2025, 2, 1), utc(2025, 2, 28, 23, 59, 59)},
        {"ThisYear", utc(2025, 1, 1), utc(2025, 12, 31, 23, 59, 59)},
        {"LastYear", utc(2024, 1, 1), utc(2024, 12, 31, 23, 59, 59)},
        {"Last2Years", utc(2023, 1, 1), utc(2024, 12, 31, 23, 59, 59)},
        {"Last5Years", utc(2020, 1, 1), utc(2024, 12, 31, 23, 59, 59)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Query> queries{query({{46, 7, kNoOp, {c.name}}})};
        // This is field 2 of the criterion itself, not the operator, which is field 2 of the value
        // inside it. After the split the end has 0 there and the start still has 6.
        queries[0].getlist<Criteria>(11)->at(0).setint64(2, 6);
        ParseQuery(queries, 0);
        auto& criteria = *queries[0].getlist<Criteria>(11);
        ASSERT_EQ(criteria.size(), 2u);
        std::vector<Out> got = outcome(queries[0]);
        EXPECT_EQ(got[0].op, 1);
        EXPECT_EQ(got[0].values, std::vector<std::string>{t(c.to)});
        EXPECT_EQ(criteria[0].getint64(2), 0);
        EXPECT_EQ(got[1].op, 3);
        EXPECT_EQ(got[1].values, std::vector<std::string>{t(c.from)});
        EXPECT_EQ(criteria[1].getint64(2), 6) << "the start keeps the incoming field 2";
    }

    // On the 31st, going back one month by the month number alone would give 31 February, which
    // normalises to 3 March; the range must still be February.
    clock.advanceSeconds(utc(2025, 3, 31, 10) - utc(2025, 3, 12, 12));
    EXPECT_EQ(getFrom("LastMonth", 0), utc(2025, 2, 1));
    EXPECT_EQ(getTo("LastMonth", 0), utc(2025, 2, 28, 23, 59, 59));
}

TEST_F(ParseQueryTest, ARangeAcrossADaylightSavingChangeKeepsLocalMidnight) {
    // New York's rules: summer time began on 9 March 2025; 1 January is standard time (UTC-5).
    ScopedZone newYork("EST5EDT,M3.2.0,M11.1.0");
    // The clock stands in summer time (UTC-4), yet 1 January must use its own offset, so midnight
    // is 05:00 UTC. Applying today's offset would give 04:00.
    EXPECT_EQ(getFrom("ThisYear", 0), utc(2025, 1, 1, 5));
    // Last week ends on Saturday 8 March at 23:59:59, still standard time, hours before the change
    // on Sunday.
    EXPECT_EQ(getTo("LastWeek", 0), utc(2025, 3, 9, 4, 59, 59));
    EXPECT_EQ(getFrom("LastWeek", 0), utc(2025, 3, 2, 5));
}

TEST_F(ParseQueryTest, QueriesWithoutTypeOrCriterionValueAndUnknownIds) {
    Query untyped = query({{9, kNoOp, kNoOp, {"HIGH"}}}, false);
    Query valueless = query({{7, kNoOp, kNoOp, {"x"}}});
    // An empty criterion goes in front, so the test also shows that the one behind it is still
    // rewritten.
    valueless.getlist<Criteria>(11)->insert(valueless.getlist<Criteria>(11)->begin(), Criteria());
    // The first criterion has a known id and would get operator 7, so equality with the original
    // shows that no half-rewritten query is left.
    Query stopped = query({{7, kNoOp, kNoOp, {"y"}}, {999, kNoOp, kNoOp, {"z"}}});
    Query after = query({{15, kNoOp, kNoOp, {"true"}}});
    // The vector holds copies; the originals stay as they were for the comparisons below.
    std::vector<Query> queries{untyped, valueless, stopped, after};
    ParseQuery(queries, 0);

    EXPECT_TRUE(queries[0].equals(untyped)) << "a query without type is left alone";
    std::vector<Out> rewritten = outcome(queries[1]);
    ASSERT_EQ(rewritten.size(), 1u) << "a criterion without value is dropped";
    EXPECT_EQ(rewritten[0].op, 7);
    EXPECT_TRUE(queries[2].equals(stopped)) << "an unknown id leaves its query as it was";
    EXPECT_TRUE(queries[3].equals(after)) << "and ends the rewriting";

    std::vector<Query> none;
    ParseQuery(none, 0);
    Query empty;
    empty.setint64(1, 0);
    std::vector<Query> one{empty};
    ParseQuery(one, 0);
    EXPECT_TRUE(one[0].isset(11)) << "a typed query gets a criteria list, empty";
}

TEST_F(ParseQueryTest, RelativeTimeStampsAndTheirOperatorTexts) {
    const int64_t now = utc(2025, 3, 12, 12);
    struct Case {
        const char* text;
        int64_t at;
        const char* op;
    };
    // The text is a day count, a slash and an operator; anything after a second slash is ignored,
    // and a missing operator reads as "=". A count that is no number is taken as 0 days.
    // 106751991167300 is the largest count whose seconds fit in 64 bits (9223372036854720000), and
    // the lowest 64-bit integer has no positive counterpart, so negating it would overflow.
    const Case cases[] = {
        {"3/lt", now - 3 * 86400, "lt"}, {"3/gt/x", now - 3 * 86400, "gt"}, {"2", now - 2 * 86400, "="},
        {"2/", now - 2 * 86400, "="},    {"x/lt", now, "lt"},              {"-9223372036854775808/gt", now, "gt"},
        {"106751991167300/lt", 0, "lt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Output parameter, new for each row so that no operator text is left from the row before.
        std::string op;
        EXPECT_EQ(getRelativeTimeStamp(c.text, op), c.at);
        EXPECT_EQ(op, c.op);
    }
}

} // namespace
