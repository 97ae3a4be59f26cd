// Patterns that make a plain backtracking matcher take exponential time: the matcher's work stays
// within a small multiple of pattern length plus path length per mask word (counted in steps, not
// timed), and the answers agree with the reference on versions small enough for it.
#include "pnmatch.h"
#include "pathmatch/ReferenceMatcher.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

template <class Matcher>
double linearBound(const Matcher& matcher, size_t patternLength, size_t textLength) {
    return 6.0 * (patternLength + textLength + 2) * static_cast<double>(matcher.getMaskWords());
}

std::vector<unsigned int> wide(const std::string& text) { // ASCII only
    std::vector<unsigned int> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

struct Crafted {
    const char* name;
    std::string (*pattern)(int size);
    std::string (*text)(int size);
    int flags; // -1: through initialize and match
    bool matches;
};

const Crafted kCrafted[] = {
    {"stars before a final miss", [](int n) { return "/" + repeat("a*", n) + "b"; },
     [](int n) { return "/" + std::string(n * 300, 'a'); }, -1, false},
    {"stars before a final hit", [](int n) { return "/" + repeat("a*", n) + "b"; },
     [](int n) { return "/" + std::string(n * 300, 'a') + "b"; }, -1, true},
    {"stars without the pathname flag", [](int n) { return repeat("*a", n) + "*b"; },
     [](int n) { return std::string(n * 300, 'a') + "/a"; }, 0, false},
    {"stars and question marks", [](int n) { return "/" + repeat("*?", n) + "c"; },
     [](int n) { return "/" + std::string(n * 300, 'a'); }, -1, false},
    {"recursive runs over deep paths", [](int n) { return repeat("/**/a", n) + "/b"; },
     [](int n) { return repeat("/a", n * 100); }, -1, false},
    {"stars before a skipped component", [](int n) { return "/" + repeat("*a", n) + "*/x"; },
     [](int n) { return "/" + std::string(n * 300, 'a') + "/y"; }, -1, false},
    {"stars across many components", [](int n) { return repeat("/*a*a*", n) + "/z"; },
     [](int n) { return repeat("/" + std::string(30, 'a'), n * 10); }, -1, false},
    {"recursive runs before a missing last component", [](int n) { return repeat("/**/x", n / 2) + "/y"; },
     [](int n) { return repeat("/x", n * 160); }, -1, false},
    {"recursive runs before a found last component", [](int n) { return repeat("/**/x", n / 2) + "/y"; },
     [](int n) { return repeat("/x", n * 160) + "/y"; }, -1, true},
    {"patterns longer than one mask word", [](int n) { return repeat("/*a?", n * 3) + "/b"; },
     [](int n) { return repeat("/aaa", n * 80); }, -1, false},
};

TEST(PathMatcherWork, CraftedPatternsStayPolynomial) {
    for (const Crafted& c : kCrafted) {
        SCOPED_TRACE(c.name);
        std::string pattern = c.pattern(30), text = c.text(30);
        TPathMatchTemplate<char> matcher;
        int answer;
        if (c.flags < 0) {
            ASSERT_EQ(0, matcher.initialize(pattern.c_str(), true, false));
            answer = matcher.match(text.c_str()) ? 0 : 1;
        } else {
            answer = matcher.fnmatch(pattern.c_str(), text.c_str(), c.flags);
        }
        EXPECT_EQ(c.matches ? 0 : 1, answer);
        double bound = linearBound(matcher, pattern.size(), text.size());
        EXPECT_LT(static_cast<double>(matcher.getStepCount()), bound)
            << matcher.getStepCount() << " steps for " << pattern.size() << " x " << text.size();

        // A small version, where plain backtracking still finishes, gives the same answer.
        std::string smallPattern = c.pattern(4), smallText = c.text(4).substr(0, 40) + (c.matches ? "b" : "");
        pathmatch_ref::ReferenceMatcher<char> reference(5000000);
        int expected;
        if (c.flags < 0) {
            ASSERT_EQ(0, matcher.initialize(smallPattern.c_str(), true, false));
            reference.setPattern(smallPattern.c_str());
            answer = matcher.match(smallText.c_str()) ? 0 : 1;
            expected = reference.match(smallText.c_str()) ? 0 : 1;
        } else {
            answer = matcher.fnmatch(smallPattern.c_str(), smallText.c_str(), c.flags);
            expected = reference.fnmatch(smallPattern.c_str(), smallText.c_str(), c.flags);
        }
        EXPECT_EQ(expected, answer) << smallPattern << " / " << smallText;
    }
}

// Without the pathname flag stars cross components: every flag set, bytes and code points.
TEST(PathMatcherWork, StarRunsUnderEveryFlagSet) {
    std::string pattern = repeat("*a*a*/", 10) + "b", text = repeat("aaaaaaaa/", 1100);
    std::vector<unsigned int> widePattern = wide(pattern), wideText = wide(text);
    TPathMatchTemplate<char> bytes;
    TPathMatchTemplate<unsigned int> codePoints;
    for (int flags = 0; flags < 8; ++flags) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(1, bytes.fnmatch(pattern.c_str(), text.c_str(), flags));
        EXPECT_LT(static_cast<double>(bytes.getStepCount()), linearBound(bytes, pattern.size(), text.size()));
        EXPECT_EQ(1, codePoints.fnmatch(widePattern.data(), wideText.data(), flags));
        EXPECT_LT(static_cast<double>(codePoints.getStepCount()),
                  linearBound(codePoints, pattern.size(), text.size()));
    }
    // The same stars before a "b" that is there.
    EXPECT_EQ(0, bytes.fnmatch(pattern.c_str(), (text + "b").c_str(), 0));
}

TEST(PathMatcherWork, CodePointMatchingOfALongPath) {
    // "?" sends the match through the code-point matcher; the path is the longest it converts.
    TPathMatch matcher;
    std::string pattern = "/" + repeat("\xC3\xA9*", 30) + "?b";
    ASSERT_EQ(0, matcher.initialize(pattern.c_str(), true, false));
    std::string path = "/" + repeat("\xC3\xA9", 1027);
    EXPECT_FALSE(matcher.match(path.c_str()));
    EXPECT_LT(static_cast<double>(matcher.getStepCount()), linearBound(matcher, 62, 1028));
    EXPECT_TRUE(matcher.match((path.substr(0, path.size() - 2) + "b").c_str()));
}

// A match that ends behind a recursive run looks back over the whole path: its memory is bounded
// by the pattern and a little per path character, not by the two multiplied (an 8 MB path behind
// a 1 KB pattern took 2 GB and ended the process).
TEST(PathMatcherWork, LongPathBehindARecursiveRunFitsInLittleMemory) {
    std::string pattern = "/**/" + std::string(1000, 'a');
    std::string path = "/" + repeat("b/", 4 << 20) + std::string(1000, 'a');
    int status = idxtest::runInChild([&] {
        // Room for 256 MiB more than the process has now (the sanitizers reserve much at start).
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlim_t now = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
        struct rlimit limit = {now + (rlim_t(256) << 20), now + (rlim_t(256) << 20)};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
        TPathMatchTemplate<char> matcher;
        if (matcher.initialize(pattern.c_str(), true, false) != 0) return 3;
        bool first = matcher.match(path.c_str());
        bool again = matcher.match(path.c_str()); // what the first kept is no more than it needs
        return first && again ? 0 : 1;
    });
    EXPECT_EQ(0, status);
}

} // namespace
