// The matcher's behaviour case by case: answers, the next expected component and the flags,
// through the UTF-8 front; each byte-matched case is also run through the plain backtracking
// reference so that the two stay in step.
#include "pnmatch.h"
#include "log/RyLogBackend.h"
#include "pathmatch/ReferenceMatcher.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row is checked by compiling the pattern with wildcards on, matching the path, and then
// asking the same matcher for everything else; the last four fields describe the state that match
// left behind.
struct Case {
    const char* pattern;
    const char* path;
    bool matches;
    // 0 means nothing is expected next, 2 a complete literal name, 1 only the literal start of a
    // name, and 3 a component without usable text: "/a/c*d" at "/a" gives 1 with "c", "/a/\\*b/c"
    // gives 2 with "*b".
    int next;             // getNextBasename result
    const char* nextText; // buffer after results 1 and 2
    bool recursive;
    bool everything;
};

// Rows keep to ASCII, since the reference reads bytes and the front characters, and a "?" against
// a two-byte character would split them. Among the brackets, "]" straight after "[" closes an
// empty set that takes nothing, so "[]" refuses "]", and its negation "[!]" takes "x". A bracket
// left open, or broken by a delimiter as in "/a[/]b", is plain text.
const Case kCases[] = {
    // Recursive "**": any number of whole components, none included.
    {"/a/**/b", "/a/b", true, 0, "", true, false},
    {"/a/**/b", "/a/x/b", true, 0, "", true, false},
    {"/a/**/b", "/a/x/y/b", true, 0, "", true, false},
    {"/a/**/b", "/a/xb", false, 3, "", true, false},
    {"/a/**/b", "/a", false, 3, "", false, false},
    {"/a/**", "/a/b/c", true, 0, "", true, true},
    {"/a/**", "/a", false, 3, "", false, false},
    {"/a/**/*.c", "/a/x/y/z.c", true, 0, "", true, false},
    {"/a/**/*.c", "/a/x/y/z.h", false, 3, "", true, false},
    // "**" without a delimiter before it is two plain stars.
    {"**/b", "x/y/b", false, 0, "", false, false},
    {"**/b", "x/b", true, 0, "", false, false},
    {"/a**/b", "/ax/y/b", false, 0, "", false, false},
    // The next expected component of a directory on the way.
    {"/a/b/*.txt", "/a", false, 2, "b", false, false},
    {"/a/b/*.txt", "/a/b", false, 3, "", false, false},
    {"/a/b/*.txt", "/x", false, 0, "", false, false},
    {"/a/b", "/", false, 2, "a", false, false},
    {"/a/c*d", "/a", false, 1, "c", false, false},
    {"/a/\\*b/c", "/a", false, 2, "*b", false, false},
    {"/*/b/c", "/x", false, 2, "b", false, false},
    {"/*/b/c", "/x/y", false, 0, "", false, false},
    // At the root, a star component is what comes next (not the literal after it).
    {"/*/b/c", "/", false, 3, "", false, false},
    {"/*.txt", "/", false, 3, "", false, false},
    {"/**/b", "/", false, 3, "", true, false},
    // Stars stay inside their component.
    {"/a/*", "/a/b", true, 0, "", false, false},
    {"/a/*", "/a/b/c", false, 0, "", false, false},
    {"/a/*.c", "/a/x.c", true, 0, "", false, false},
    {"/a*b*c/x", "/aXbYc/x", true, 0, "", false, false},
    {"/a*b*c/x", "/aXcYb/x", false, 0, "", false, false},
    // Brackets.
    {"[a-c]", "b", true, 0, "", false, false},
    {"[!a-c]", "d", true, 0, "", false, false},
    {"[!a-c]", "b", false, 0, "", false, false},
    {"[^a-c]", "d", true, 0, "", false, false},
    {"[]", "]", false, 0, "", false, false},
    {"[]a]", "]a]", false, 0, "", false, false},
    {"[!]", "x", true, 0, "", false, false},
    {"[abc", "[abc", true, 0, "", false, false},
    {"[abc", "a", false, 0, "", false, false},
    {"/a[/]b", "/a[/]b", true, 0, "", false, false},
    {"[\\]]", "]", true, 0, "", false, false},
    {"[a-\\z]", "q", true, 0, "", false, false},
    {"x[a-]", "x-", true, 0, "", false, false},
    // Question mark, escapes, literal characters.
    {"/a?c", "/abc", true, 0, "", false, false},
    {"/a?c", "/a/c", false, 0, "", false, false},
    {"/a\\?c", "/a?c", true, 0, "", false, false},
    {"/a\\?c", "/abc", false, 0, "", false, false},
    {"ab\\", "ab\\", true, 0, "", false, false},
    {"/a/b", "/a/b/", false, 0, "", false, false},
    {"", "", true, 0, "", false, false},
    {"", "a", false, 0, "", false, false},
    {"*", "", true, 0, "", false, false},
    {"*", ".hidden", true, 0, "", false, false},
};

std::string describe(const Case& c) { return std::string("pattern '") + c.pattern + "' path '" + c.path + "'"; }

// The match has to come before the queries, which report on the last match; a new matcher per row
// keeps one row's state out of the next.
TEST(PathMatcherCases, TableThroughFrontAndReference) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(describe(c));
        TPathMatch matcher;
        ASSERT_EQ(0, matcher.initialize(c.pattern, true, false));
        EXPECT_EQ(c.matches, matcher.match(c.path));
        // The filler shows whether result 3 really writes an empty string or merely leaves the
        // buffer alone.
        char buffer[1100] = "untouched";
        int next = matcher.getNextBasename(buffer);
        EXPECT_EQ(c.next, next);
        if (next == 1 || next == 2) {
            EXPECT_STREQ(c.nextText, buffer);
        }
        if (next == 3 && !matcher.isRecursiveMatch()) {
            EXPECT_STREQ("", buffer);
        }
        EXPECT_EQ(c.next != 0, matcher.nextBasenameExists());
        EXPECT_EQ(c.recursive, matcher.isRecursiveMatch());
        EXPECT_EQ(c.everything, matcher.isMatchEverything());

        pathmatch_ref::ReferenceMatcher<char> reference;
        reference.setPattern(c.pattern);
        EXPECT_EQ(c.matches, reference.match(c.path));
        char expected[1100];
        EXPECT_EQ(c.next, reference.getNextBasename(expected));
    }
}

TEST(PathMatcherCases, LiteralAndBasenameModes) {
    TPathMatch literal;
    ASSERT_EQ(0, literal.initialize("a/*b", false, false));
    EXPECT_TRUE(literal.match("a/*b"));
    EXPECT_FALSE(literal.match("a/xb"));
    EXPECT_TRUE(literal.isLiteralMatch());
    ASSERT_EQ(0, literal.initialize("x[1]?\\", false, false));
    EXPECT_TRUE(literal.match("x[1]?\\"));
    // Read as wildcards this pattern would fit: [1] takes "1", ? takes "?" and the closing
    // backslash itself, so a refusal proves that they were taken literally.
    EXPECT_FALSE(literal.match("x1?\\"));

    TPathMatch basename;
    // The third argument confines wildcards to the last component: "*.c" still takes "main.c",
    // while the star in "/x*" only fits a star.
    ASSERT_EQ(0, basename.initialize("/x*/*.c", true, true));
    EXPECT_TRUE(basename.match("/x*/main.c"));
    EXPECT_FALSE(basename.match("/xy/main.c"));

    rylog::Capture capture;
    EXPECT_EQ(-1, basename.initialize("main.c", true, true));
    EXPECT_TRUE(capture.contains("pattern contains no delimiter 0x2F"));
    EXPECT_FALSE(basename.match("/x*/main.c")) << "a refused pattern leaves none, not the previous one";
}

TEST(PathMatcherCases, PatternLengthLimits) {
    // One capture serves the whole test, so each refusal is told apart by its own overrun number;
    // a message from an earlier call cannot satisfy a later check.
    rylog::Capture capture;
    TPathMatch matcher;
    // The delimiter and 1024 letters make 1025 units, which is still accepted; the extra "a" below
    // makes 1026.
    std::string longest = "/" + std::string(1024, 'a');
    ASSERT_EQ(0, matcher.initialize(longest.c_str(), true, false));
    EXPECT_TRUE(matcher.match(longest.c_str()));
    EXPECT_EQ(-1, matcher.initialize((longest + "a").c_str(), true, false));
    EXPECT_TRUE(capture.contains("pattern too long (path buffer overrun 1)"));
    EXPECT_FALSE(matcher.match(longest.c_str())) << "a refused pattern leaves none, not the previous one";

    // Literal and basename modes count two units for every escaped character.
    std::string stars(513, '*');
    // 513 stars escape to 1026 units and are refused; 512 give 1024 and fit.
    EXPECT_EQ(-1, matcher.initialize(stars.c_str(), false, false));
    EXPECT_TRUE(capture.contains("pattern too long (path buffer overrun 4)"));
    EXPECT_EQ(0, matcher.initialize(std::string(512, '*').c_str(), false, false));
    EXPECT_EQ(-1, matcher.initialize(("**" + std::string(1024, 'a')).c_str(), false, false));
    EXPECT_TRUE(capture.contains("pattern too long (path buffer overrun 5)"));
    EXPECT_EQ(-1, matcher.initialize((std::string(600, '*') + "/x").c_str(), true, true));
    EXPECT_TRUE(capture.contains("pattern too long (path buffer overrun 2)"));
    EXPECT_EQ(-1, matcher.initialize((std::string(1024, 'a') + "/xy").c_str(), true, true));
    EXPECT_TRUE(capture.contains("pattern too long (path buffer overrun 3)"));
}

TEST(PathMatcherCases, CaseFolding) {
    TPathMatch matcher;
    matcher.caseInsensitive();
    ASSERT_EQ(0, matcher.initialize("/Data/*.TXT", true, false));
    EXPECT_TRUE(matcher.match("/data/x.txt"));
    EXPECT_TRUE(matcher.match("/DATA/X.TXT"));
    EXPECT_FALSE(matcher.getCaseSensitivity());

    // The pattern is folded when it is compiled: a mode chosen afterwards folds only the path.
    TPathMatch late;
    ASSERT_EQ(0, late.initialize("/Data", true, false));
    EXPECT_TRUE(late.match("/Data"));
    late.caseInsensitive(); // the pattern compiled for the first match is compiled again
    EXPECT_FALSE(late.getCaseSensitivity());
    // The path is now folded but the pattern keeps its mix of cases, so even identical text fails,
    // whichever case folding produces.
    EXPECT_FALSE(late.match("/Data"));
    EXPECT_FALSE(late.match("/data"));
}

TEST(PathMatcherCases, UnicodeQuestionMarkAndConversionFallbacks) {
    TPathMatch matcher;
    ASSERT_EQ(0, matcher.initialize("/?.txt", true, false));
    EXPECT_TRUE(matcher.match("/\xC3\xA9.txt")) << "one character of two bytes";
    EXPECT_TRUE(matcher.match("/\xF0\x9F\x98\x80.txt")) << "one character of four bytes";
    EXPECT_FALSE(matcher.match("/ab.txt"));

    // A path that is no UTF-8 is matched on its bytes.
    rylog::Capture capture;
    EXPECT_TRUE(matcher.match("/\xFF.txt")) << "byte matching: ? takes the one byte";
    EXPECT_TRUE(capture.contains("match: source illegal converting to Unicode"));

    // A pattern of more bytes than the byte form takes, but few enough characters, is taken
    // whole: a path the converter refuses then matches nothing, never the pattern before.
    std::string wideOnly = "/?";
    // Each round adds one character of two bytes, so the pattern has 602 characters but 1202
    // bytes, more than the 1025 units a pattern may have.
    for (int i = 0; i < 600; ++i) wideOnly += "\xC3\xA9";
    // This pattern would take "/\xFF", so if its byte form outlived the next initialize, the
    // refusal below would turn into a match.
    ASSERT_EQ(0, matcher.initialize("/*", true, false));
    EXPECT_TRUE(matcher.match("/\xFF"));
    ASSERT_EQ(0, matcher.initialize(wideOnly.c_str(), true, false));
    EXPECT_FALSE(matcher.match("/\xFF")) << "matched against the pattern before";
    EXPECT_TRUE(capture.contains("no byte form of the pattern"));
    EXPECT_TRUE(matcher.match(("/x" + wideOnly.substr(2)).c_str()));
    EXPECT_FALSE(matcher.match("/x"));
    // Refused patterns leave none: a later match finds nothing.
    ASSERT_EQ(0, matcher.initialize("/*", true, false));
    EXPECT_EQ(-1, matcher.initialize("/?\xE0\x80", true, false));
    EXPECT_FALSE(matcher.match("/a"));
    EXPECT_FALSE(matcher.match("/\xFF"));

    // A pattern that is no UTF-8 is refused.
    EXPECT_EQ(-1, matcher.initialize("/?\xE0\x80", true, false));
    EXPECT_TRUE(capture.contains("initialize: source illegal converting to Unicode"));
    // E2 82 is a good beginning cut short, hence exhausted, while no well-formed sequence starts
    // with E0 80, hence illegal.
    EXPECT_EQ(-1, matcher.initialize("/?\xE2\x82", true, false));
    EXPECT_TRUE(capture.contains("initialize: source exhausted converting to Unicode"));

    // The next component comes back as UTF-8.
    ASSERT_EQ(0, matcher.initialize("/d\xC3\xA9j\xC3\xA0/?", true, false));
    char buffer[1100];
    // The match fails, but it is what sets the position that getNextBasename reads.
    EXPECT_FALSE(matcher.match("/"));
    EXPECT_EQ(2, matcher.getNextBasename(buffer));
    EXPECT_STREQ("d\xC3\xA9j\xC3\xA0", buffer);

    // A component longer than 1024 bytes cannot be handed back.
    std::string longName;
    for (int i = 0; i < 600; ++i) longName += "\xC3\xA9";
    ASSERT_EQ(0, matcher.initialize(("/" + longName + "/?").c_str(), true, false));
    EXPECT_FALSE(matcher.match("/"));
    // The name has 600 characters but 1200 bytes, so the call answers 0, the same as when nothing
    // is expected next.
    EXPECT_EQ(0, matcher.getNextBasename(buffer));
    EXPECT_TRUE(capture.contains("getNextBasename: target exhausted converting to UTF-8"));
}

// fnmatch answers 0 for a match and 1 for none, the reverse of match; its last argument asks for
// characters instead of bytes.
TEST(PathMatcherCases, DirectFnmatchFlags) {
    TPathMatch m;
    const int pathname = PNM_PATHNAME, period = PNM_PERIOD, noescape = PNM_NOESCAPE;
    EXPECT_EQ(0, m.fnmatch("*", "a/b", 0, false));
    EXPECT_EQ(1, m.fnmatch("*", "a/b", pathname, false));
    EXPECT_EQ(1, m.fnmatch("*", ".x", period, false));
    EXPECT_EQ(0, m.fnmatch(".*", ".x", period, false));
    EXPECT_EQ(1, m.fnmatch("a/*", "a/.x", pathname | period, false));
    EXPECT_EQ(0, m.fnmatch("a/*", "a/.x", pathname, false));
    EXPECT_EQ(1, m.fnmatch("?x", ".x", period, false));
    EXPECT_EQ(0, m.fnmatch("\\*", "*", 0, false));
    // Without escapes the pattern is a backslash followed by a star, so the text has to begin with
    // a backslash.
    EXPECT_EQ(0, m.fnmatch("\\*", "\\x", noescape, false));
    EXPECT_EQ(1, m.fnmatch("\\*", "*", noescape, false));
    EXPECT_EQ(0, m.fnmatch("?", "\xC3\xA9", 0, true));
    EXPECT_EQ(1, m.fnmatch("?", "\xC3\xA9", 0, false));
    EXPECT_FALSE(m.nextBasenameExists()) << "a direct call keeps no position into the caller's pattern";
    EXPECT_TRUE(m.isLiteralMatch() == false);
    EXPECT_EQ(0, m.fnmatch("abc", "abc", 0, false));
    EXPECT_TRUE(m.isLiteralMatch());
    // After a match found by a star's try, the flag tells what that innermost try met.
    EXPECT_EQ(0, m.fnmatch("a*bc", "axbc", 0, false));
    EXPECT_TRUE(m.isLiteralMatch());
    EXPECT_EQ(0, m.fnmatch("a*b?", "axbc", 0, false));
    EXPECT_FALSE(m.isLiteralMatch());

    rylog::Capture capture;
    EXPECT_EQ(0, m.fnmatch("?\xFF", "a\xFF", 0, true)) << "falls back to bytes";
    EXPECT_TRUE(capture.contains("fnmatch: overrun1 (source illegal) converting to Unicode"));
    // The literal is split because a hex escape takes every hex digit that follows, and "b" is
    // one.
    EXPECT_EQ(0, m.fnmatch("?b", "\xFF" "b", 0, true));
    EXPECT_TRUE(capture.contains("fnmatch: overrun2 (source illegal) converting to Unicode"));
}

TEST(PathMatcherCases, DelimiterEscapeAndShares) {
    rylog::Capture capture;
    TPathMatch m;
    // The default escape is the backslash, so taking that as delimiter moves the escape to "/",
    // and "," brings the backslash back.
    m.setDelimiter('\\');
    EXPECT_EQ('/', m.getEscape());
    m.setDelimiter(',');
    EXPECT_EQ('\\', m.getEscape());
    m.setEscape('!');
    m.setDelimiter(':');
    EXPECT_EQ(':', m.getDelimiter());
    EXPECT_EQ('!', m.getEscape());
    EXPECT_TRUE(capture.contains("illegal delimiter 0x3A, escape remains 0x21"));
    ASSERT_EQ(0, m.initialize("a:*:!*", true, false));
    EXPECT_TRUE(m.match("a:b:*"));
    EXPECT_FALSE(m.match("a:b:c"));

    // With the backslash as delimiter the doubled start of a share name is two delimiters and not
    // an escape, and a path with one is refused.
    TPathMatchUnc share;
    share.setDelimiter('\\');
    ASSERT_EQ(0, share.initialize("\\\\server\\share\\*", true, false));
    EXPECT_TRUE(share.match("\\\\server\\share\\f.txt"));
    EXPECT_FALSE(share.match("\\\\server\\share\\d\\f.txt"));
    EXPECT_FALSE(share.match("\\server\\share\\f.txt"));
    char buffer[1100];
    EXPECT_FALSE(share.match("\\\\server"));
    EXPECT_EQ(2, share.getNextBasename(buffer));
    EXPECT_STREQ("share", buffer);

    EXPECT_STREQ("conversion OK", TPathMatch::convError(conversionOK));
    EXPECT_STREQ("target exhausted", TPathMatch::convError(targetExhausted));
    EXPECT_STREQ("unknown error", TPathMatch::convError(static_cast<ConversionResult>(7)));
}

} // namespace
