/*
 * Rewrites the criteria of browse queries in place into the values and operators the index
 * compares with. ParseQuery copies each criterion's value object, looks up the field's annotation
 * and hands the copy to QueryRewriter, which picks a handler by field id first and by annotated
 * type second. A date range becomes two criteria. The new list replaces the query's own only after
 * its whole list got through, so an early return leaves that query and the later ones as they
 * came, with earlier ones already rewritten. The date functions work in seconds since 1970, by the
 * local calendar for named ranges.
 */
#include "remoteIndexOps/ParseQuery.h"

#include "base/RyClock.h"
#include "log/EvEvent.h"
#include "xml/Annotation.h"
#include "xml/XMLMetaData.h"

#include <cinttypes>
#include <ctime>

namespace {

using databrowse::FilteredBrowseCriteriaValue;

const char kTag[] = "ParseQuery";

// Operators the index compares with.
enum Operator : int64_t {
    kOpEqual = 0,
    kOpRangeEnd = 1,
    kOpLessThan = 2,
    kOpRangeStart = 3,
    kOpGreaterThan = 4,
    kOpFolderDefault = 5,
    kOpPlainDefault = 7,
    kOpItemStateDefault = 9,
    kOpTrue = 13,
};

enum FieldId : int64_t {
    kFieldPriority = 9,
    kFieldYesNo = 15,
    kFieldFolder = 16,
    kFieldItemState = 49,
};

enum AnnotatedType : int64_t { kTypeSize = 2, kTypeDateTime = 5 };

const int64_t kConvertedUnit = 3;   // bytes
const int64_t kSecondsPerDay = 86400;

// Fields whose value passes through as written; only a missing operator is filled in.
bool isPlainField(int64_t id) { return id == 6 || id == 7 || id == 8 || id == 17 || id == 44; }

// Exact, case-sensitive match. rangeBound treats a name it has no branch for as today, so a name
// added here needs its own branch there.
bool isNamedRange(const std::string& v) {
    static const char* const names[] = {"Yesterday", "Today",    "ThisWeek", "ThisMonth", "ThisYear",
                                        "LastWeek",  "LastMonth", "LastYear", "Last2Years", "Last5Years"};
    for (const char* name : names)
        if (v == name) return true;
    return false;
}

// Leading decimal digits after an optional sign, as a signed 64-bit number (none give 0);
// false when they do not fit.
bool leadingNumber(const std::string& text, int64_t& out) {
    size_t i = 0;
    bool negative = false;
    // The sign is consumed here, so the loop meets digits only and stops at the first other
    // character: "12MB" gives 12.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        // Each digit is added with the sign already applied, so "-12" runs 0, -1, -12. The lowest
        // 64-bit number can be read this way, which negating at the end would not allow.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value))
            return false;
    }
    // Reached only when the number fits; on overflow out keeps its earlier value.
    out = value;
    return true;
}

std::string decimal(int64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return text;
}

bool hasValue(FilteredBrowseCriteriaValue& value) {
    const auto* list = value.getstringlist(4, false);
    return list && !list->empty();
}

// Takes the front of the list unchecked, so hasValue must have been true before.
const std::string& firstValue(FilteredBrowseCriteriaValue& value) { return value.getstringlist(4)->front(); }

void setValues(FilteredBrowseCriteriaValue& value, std::vector<std::string> values) {
    value.setstringlist(4, &values);
}

// An operator the caller set wins; op fills only a missing one.
void defaultOperator(FilteredBrowseCriteriaValue& value, const FilteredBrowseCriteriaValue& incoming, int64_t op) {
    value.setint64(2, incoming.isset(2) ? incoming.getint64(2) : op);
}

// One day of the current local date, moved as `adjust` says, at the given time of day.
int64_t localDay(void (*adjust)(std::tm&, bool end), bool end) {
    time_t now = ryclock::now();
    std::tm when{};
    localtime_r(&now, &when);
    // adjust may leave the day or month outside its range, such as day 0 or month -1. mktime below
    // carries these over into the neighbouring month or year.
    adjust(when, end);
    when.tm_hour = end ? 23 : 0;
    when.tm_min = end ? 59 : 0;
    when.tm_sec = end ? 59 : 0;
    // The zone's own rule for that day: the current daylight-saving flag would move the time
    // by an hour across a change.
    when.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&when));
}

// A range starts at 00:00:00 of its first local day and ends at 23:59:59 of its last. Weeks run
// from Sunday to Saturday, as tm_wday counts Sunday as 0. On a Wednesday (3), this week is 3 days
// back to 3 days ahead, and last week is 10 days back to 4 days back.
int64_t rangeBound(const std::string& name, bool end) {
    if (name == "Yesterday") return localDay([](std::tm& t, bool) { t.tm_mday -= 1; }, end);
    if (name == "ThisWeek")
        return localDay([](std::tm& t, bool e) { t.tm_mday += e ? 6 - t.tm_wday : -t.tm_wday; }, end);
    if (name == "ThisMonth")
        return localDay(
            [](std::tm& t, bool e) {
                if (e) {
                    // Day 0 of the next month is the last day of this one: in April the month
                    // becomes May and mktime turns day 0 into 30 April, so no month lengths are
                    // needed.
                    t.tm_mon += 1;
                    t.tm_mday = 0;
                } else {
                    t.tm_mday = 1;
                }
            },
            end);
    if (name == "ThisYear")
        return localDay(
            [](std::tm& t, bool e) {
                t.tm_mon = e ? 11 : 0;
                t.tm_mday = e ? 31 : 1;
            },
            end);
    if (name == "LastWeek")
        return localDay([](std::tm& t, bool e) { t.tm_mday -= e ? t.tm_wday + 1 : t.tm_wday + 7; }, end);
    if (name == "LastMonth")
        return localDay(
            [](std::tm& t, bool e) {
                if (e) {
                    t.tm_mday = 0;
                } else {
                    // In January this gives month -1, which mktime reads as December of the year
                    // before. Day 1 is set as well, since a 31st carried into a shorter month
                    // would roll over into the next.
                    t.tm_mon -= 1;
                    t.tm_mday = 1;
                }
            },
            end);
    // Number of calendar years to go back. "Today" has no branch above and arrives here with 0.
    int back = name == "LastYear" ? 1 : name == "Last2Years" ? 2 : name == "Last5Years" ? 5 : 0;
    if (back == 0) return localDay([](std::tm&, bool) {}, end);
    // The three year ranges share one end, 31 December of last year. In 2024, Last2Years runs from
    // 1 January 2022 to 31 December 2023.
    if (end)
        return localDay(
            [](std::tm& t, bool) {
                t.tm_year -= 1;
                t.tm_mon = 11;
                t.tm_mday = 31;
            },
            end);
    // localDay takes a plain function pointer, so these lambdas cannot capture back and each count
    // is written out.
    if (back == 1) return localDay([](std::tm& t, bool) { t.tm_year -= 1, t.tm_mon = 0, t.tm_mday = 1; }, end);
    if (back == 2) return localDay([](std::tm& t, bool) { t.tm_year -= 2, t.tm_mon = 0, t.tm_mday = 1; }, end);
    return localDay([](std::tm& t, bool) { t.tm_year -= 5, t.tm_mon = 0, t.tm_mday = 1; }, end);
}

// One rewriter serves all queries of a ParseQuery call. The last priority is the only value it
// carries from one criterion to the next.
class QueryRewriter {
public:
    explicit QueryRewriter(EvEvent& ev) : ev_(ev) {}

    // Rewrites `value` (a copy of `incoming`) by its field id; a date range appends its end to `out`.
    void rewrite(int64_t id, int64_t annotatedType, const FilteredBrowseCriteriaValue& incoming,
                 FilteredBrowseCriteriaValue& value, std::vector<databrowse::Criteria>& out) {
        // The id tests come before the type tests, so a field with a handler of its own never
        // reaches the date or size handling, whatever its annotation says.
        if (isPlainField(id)) {
            defaultOperator(value, incoming, kOpPlainDefault);
        } else if (id == kFieldPriority) {
            priority(id, value);
        } else if (id == kFieldYesNo) {
            yesNo(id, incoming, value);
        } else if (id == kFieldFolder) {
            folder(id, incoming, value);
        } else if (id == kFieldItemState) {
            itemState(id, incoming, value);
        } else if (annotatedType == kTypeDateTime) {
            dateTime(id, value, out);
        } else if (annotatedType == kTypeSize) {
            size(id, value);
        } else {
            ev_.DebugLvl(kTag, 3, "Unknown field ID received: %d\n", static_cast<int>(id));
        }
    }

    // Without this, a priority criterion with no value would take the priority of an earlier
    // query.
    void startQuery() { priority_.clear(); }

private:
    void missing(int64_t id) { ev_.DebugLvl(kTag, 3, "Value missing for filed ID %d\n", static_cast<int>(id)); }

    // Words become digits: LOW is 0, NORMAL 1, HIGH 2. Other text is kept and, unless it is
    // already one of these digits, logged. A criterion without a value repeats the last priority
    // of the same query, or gets an empty string when there was none. The operator is left to
    // ParseQuery.
    void priority(int64_t id, FilteredBrowseCriteriaValue& value) {
        if (!hasValue(value)) {
            missing(id);
        } else {
            const std::string v = firstValue(value);
            if (v == "LOW") priority_ = "0";
            else if (v == "NORMAL") priority_ = "1";
            else if (v == "HIGH") priority_ = "2";
            else priority_ = v;
            if (v != "LOW" && v != "NORMAL" && v != "HIGH" && v != "0" && v != "1" && v != "2")
                ev_.DebugLvl(kTag, 1, "Unexpected value [%s] for filed ID %d\n", v.c_str(), static_cast<int>(id));
        }
        setValues(value, {priority_});
    }

    void yesNo(int64_t id, const FilteredBrowseCriteriaValue& incoming, FilteredBrowseCriteriaValue& value) {
        if (!hasValue(value)) return missing(id);
        const std::string v = firstValue(value);
        if (v == "true" || v == "false") {
            // Both words turn into the value 0 and the operator carries the difference: 13 for
            // "true", 0 for "false". This replaces an operator the caller set, unlike the default
            // used for other values.
            setValues(value, {"0"});
            value.setint64(2, v == "true" ? kOpTrue : kOpEqual);
            return;
        }
        if (v != "0") ev_.DebugLvl(kTag, 1, "Unexpected value [%s] for filed ID %d\n", v.c_str(), static_cast<int>(id));
        setValues(value, {v});
        defaultOperator(value, incoming, kOpEqual);
    }

    void folder(int64_t id, const FilteredBrowseCriteriaValue& incoming, FilteredBrowseCriteriaValue& value) {
        std::string pattern = "\\**\\*";
        if (!hasValue(value)) {
            missing(id);
        } else {
            const std::string v = firstValue(value);
            // A value that starts with a backslash is taken as a finished pattern; a bare name is
            // wrapped so that it may stand at any depth: docs becomes \**\docs\**\*.
            pattern = !v.empty() && v[0] == '\\' ? v : "\\**\\" + v + "\\**\\*";
        }
        setValues(value, {pattern});
        defaultOperator(value, incoming, kOpFolderDefault);
    }

    void itemState(int64_t id, const FilteredBrowseCriteriaValue& incoming, FilteredBrowseCriteriaValue& value) {
        if (!hasValue(value)) return missing(id);
        defaultOperator(value, incoming, kOpItemStateDefault);
        const std::string v = firstValue(value);
        setValues(value, {v == "ShowOnly" ? std::string("stub") : v});
    }

    // A range becomes two criteria: its end is appended here, its start stays in `value`.
    void splitRange(FilteredBrowseCriteriaValue& value, const std::string& from, const std::string& to,
                    std::vector<databrowse::Criteria>& out) {
        // The same value object serves twice: first as the end, which goes into out, then as the
        // start, which ParseQuery appends after it. Both operators replace what the caller set.
        value.setint64(2, kOpRangeEnd);
        setValues(value, {to});
        databrowse::Criteria end;
        end.setobject(1, &value);
        end.setint64(2, 0);
        out.push_back(end);
        value.setint64(2, kOpRangeStart);
        setValues(value, {from});
    }

    void dateTime(int64_t id, FilteredBrowseCriteriaValue& value, std::vector<databrowse::Criteria>& out) {
        ev_.DebugLvl(kTag, 3, "Unknown DATETIME field ID received: %d\n", static_cast<int>(id));
        if (!hasValue(value)) return missing(id);
        // A copy, because splitRange and setValues replace the list in value while v and the two
        // bounds are still in use.
        std::vector<std::string> values = *value.getstringlist(4);
        const std::string& v = values.front();
        // The order decides: a known name comes first, then a pair of values, passed on without
        // conversion, then the days/operator form. A pair is therefore never read as a relative
        // date, even if its first value holds a slash.
        if (isNamedRange(v)) {
            splitRange(value, decimal(getFrom(v, 0)), decimal(getTo(v, 0)), out);
        } else if (values.size() == 2) {
            splitRange(value, values[0], values[1], out);
        } else if (v.find('/') != std::string::npos) {
            std::string op;
            // "7/gt" gives the time seven days ago with operator 4, and "7/lt" the same time with
            // operator 2.
            const std::string at = decimal(getRelativeTimeStamp(v, op));
            ev_.DebugLvl(kTag, 3, "check. relative timestap [%s]\n", at.c_str());
            setValues(value, {at});
            if (op == "lt") {
                value.setint64(2, kOpLessThan);
            } else if (op == "gt") {
                value.setint64(2, kOpGreaterThan);
            } else {
                ev_.DebugLvl(kTag, 3, "unexpected operator for modified date. setting it to EQUALS\n");
                value.setint64(2, kOpEqual);
            }
        } else {
            ev_.DebugLvl(kTag, 3, "Unexpected value [%s] for filed ID %d\n", v.c_str(), static_cast<int>(id));
        }
    }

    void size(int64_t id, FilteredBrowseCriteriaValue& value) {
        if (!hasValue(value)) {
            ev_.DebugLvl(kTag, 3, "Value missing for field ID %d\n", static_cast<int>(id));
            return;
        }
        // Without a unit the number stays as written and no unit is added.
        if (!value.isset(3)) return;
        int64_t multiplier = 1;
        switch (value.getint64(3)) {
        case 0: multiplier = 1024; break;
        case 1: multiplier = 1048576; break;
        case 2: multiplier = 1073741824; break;
        default: ev_.DebugLvl(kTag, 3, "Unknown data unit set: %d\n", static_cast<int>(value.getint64(3)));
        }
        if (multiplier != 1) {
            // A reference into the list of value, so the assignment below changes the criterion
            // itself. "10" with unit 1 becomes "10485760".
            std::string& first = value.getstringlist(4)->front();
            int64_t number = 0, bytes = 0;
            if (!leadingNumber(first, number) || __builtin_mul_overflow(number, multiplier, &bytes)) {
                // Too large for 64 bits: the criterion stays as the caller wrote it, unit included.
                ev_.DebugLvl(kTag, 1, "Size [%s] for field ID %d is out of range\n", first.c_str(),
                             static_cast<int>(id));
                return;
            }
            first = decimal(bytes);
        }
        // Marks the number as converted, so it is not multiplied again if the query is parsed once
        // more.
        value.setint64(3, kConvertedUnit);
    }

    EvEvent& ev_;
    std::string priority_;
};

std::string xmlOf(const KZMessageBase& message) {
    std::string text;
    message.serialize(text);
    return text;
}

} // namespace

int64_t getFrom(std::string rangeName, int) { return rangeBound(rangeName, false); }

int64_t getTo(std::string rangeName, int) { return rangeBound(rangeName, true); }

// Reads a day count, a slash and an operator; a further slash ends the operator. With "7/lt", op
// becomes "lt" and the result is now less 604800 seconds. Without text after the slash op is "=".
int64_t getRelativeTimeStamp(std::string text, std::string& op) {
    size_t slash = text.find('/');
    std::string rest = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    op = rest.empty() ? "=" : rest.substr(0, rest.find('/'));
    const std::string count = text.substr(0, slash);
    const int64_t now = static_cast<int64_t>(ryclock::now());
    int64_t days = 0;
    // A count beyond 64 bits: a negative one counts as 0, a positive one reaches before 1970.
    if (!leadingNumber(count, days)) return !count.empty() && count[0] == '-' ? now : 0;
    // A negative count would point into the future, so it is taken as now.
    if (days < 0) days = 0;
    int64_t back = 0, at = 0;
    // A result before 1970, or one that overflows on the way, becomes 0.
    if (__builtin_mul_overflow(days, kSecondsPerDay, &back) || __builtin_sub_overflow(now, back, &at) || at < 0)
        return 0;
    return at;
}

void ParseQuery(std::vector<databrowse::Query>& queries, long) {
    EvEvent ev;
    QueryRewriter rewriter(ev);
    for (databrowse::Query& query : queries) {
        if (!query.isset(1)) continue;
        // Tested first so that the query is turned into XML only when the text will be logged.
        if (ev.wants(3)) ev.DebugLvl(kTag, 3, "Before Parsing: %s\n", xmlOf(query).c_str());
        rewriter.startQuery();
        std::vector<databrowse::Criteria> rewritten;
        std::vector<databrowse::Criteria>* criteria = query.getlist<databrowse::Criteria>(11, false);
        for (size_t i = 0; criteria && i < criteria->size(); ++i) {
            databrowse::Criteria& criterion = (*criteria)[i];
            // A criterion without a value object is left out of the rewritten list.
            if (!criterion.isset(1)) continue;
            // Stays unchanged while value is rewritten, so the handlers and the operator check
            // below can still see what the caller set.
            const FilteredBrowseCriteriaValue incoming(*criterion.getobject<FilteredBrowseCriteriaValue>(1));
            FilteredBrowseCriteriaValue value(incoming);
            const int64_t id = value.getint64(1);
            const std::string name = KZMessageBase::getEnumString(100, "FilteredBrowseField", id);
            if (name.empty()) {
                ev.debug("Empty enum value found, invalid criteria\n");
                return;
            }
            const KZClassDef* def = KZMessageBase::GetClassDef(100, 177);
            if (!def) {
                ev.DebugLvl(kTag, 1, "Failed to get metadata for databrowse::FilteredBrowseField\n");
                return;
            }
            Annotation::SearchCriteriaDef annotation;
            // The annotation is needed for the type alone, yet a failure ends the parsing even for
            // fields that are handled by id.
            if (XMLDecoder::FillAnnotation(def, &annotation, name) != 0) {
                ev.debug("failed to fill annotation for [%s]\n", name.c_str());
                return;
            }
            // Runs before this criterion is appended, so the end of a date range comes ahead of
            // its start in the list.
            rewriter.rewrite(id, annotation.getint64(0), incoming, value, rewritten);
            // Covers the handlers that set no operator, such as priority and size, and those that
            // returned early because the value was missing.
            if (!incoming.isset(2) && !value.isset(2)) {
                ev.DebugLvl(kTag, 3, "Operator not set for the field ID %d. Default to EQUAL\n", static_cast<int>(id));
                value.setint64(2, kOpEqual);
            }
            databrowse::Criteria made;
            made.setobject(1, &value);
            made.setint64(2, criterion.getint64(2));
            rewritten.push_back(made);
        }
        query.setlist<databrowse::Criteria>(11, &rewritten);
        if (ev.wants(3)) ev.DebugLvl(kTag, 3, "After Parsing: %s\n", xmlOf(query).c_str());
    }
}
