// Random patterns without a recursive "**" over random paths: the matcher answers as glibc's
// fnmatch does under the corresponding flags. glibc numbers the flags differently
// (FNM_PATHNAME 1, FNM_NOESCAPE 2). Left out are the constructs where the two are meant to
// differ: a "]" right after "[" or "[!" (here it closes the expression), the delimiter inside a
// bracket expression with the pathname flag, and the period flag (here nested star tries drop it).
#include "pnmatch.h"
#include "pathmatch/ReferenceMatcher.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct Piece {
    std::string pattern;
    std::string sample; // one text the piece matches ("" for a star)
};

class RandomPatterns {
public:
    explicit RandomPatterns(unsigned seed) : rng_(seed) {}

    std::vector<Piece> pattern() {
        std::vector<Piece> pieces;
        int count = 1 + pick(8);
        bool lastStar = false;
        for (int i = 0; i < count; ++i) {
            Piece p = piece(lastStar);
            lastStar = p.pattern == "*";
            pieces.push_back(p);
        }
        return pieces;
    }

    // A text the pattern matches, or a near miss of it.
    std::string text(const std::vector<Piece>& pieces) {
        std::string out;
        for (const Piece& p : pieces) {
            if (p.pattern == "*") {
                int n = pick(4);
                for (int i = 0; i < n; ++i) out += kTextChars[pick(sizeof kTextChars - 1)];
            } else {
                out += p.sample;
            }
        }
        int mutations = pick(3);
        for (int i = 0; i < mutations && !out.empty(); ++i) {
            size_t at = pick(static_cast<int>(out.size()));
            switch (pick(3)) {
            case 0: out[at] = kTextChars[pick(sizeof kTextChars - 1)]; break;
            case 1: out.erase(at, 1); break;
            default: out.insert(at, 1, kTextChars[pick(sizeof kTextChars - 1)]); break;
            }
        }
        return out;
    }

    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

private:
    static constexpr char kTextChars[] = "ab.c/-";

    Piece piece(bool afterStar) {
        switch (pick(afterStar ? 9 : 10)) {
        case 0: return {"a", "a"};
        case 1: return {"b", "b"};
        case 2: return {".", "."};
        case 3: return {"/", "/"};
        case 4: return {"?", std::string(1, "abc."[pick(4)])};
        case 5: return {"[ab]", pick(2) ? "a" : "b"};
        case 6: return {"[!a]", "c"};
        case 7: return {"[a-c]", std::string(1, "abc"[pick(3)])};
        case 8: return {pick(2) ? "\\*" : "\\a", pick(2) ? "*" : "a"};
        default: return {"*", ""};
        }
    }

    std::mt19937 rng_;
};

constexpr char RandomPatterns::kTextChars[];

std::string join(const std::vector<Piece>& pieces) {
    std::string out;
    for (const Piece& p : pieces) out += p.pattern;
    return out;
}

TEST(PathMatcherVsGlibc, RandomPatternsAgreeUnderMappedFlags) {
    struct FlagPair {
        int ours;
        int glibc;
    };
    const FlagPair flagPairs[] = {{0, 0},
                                  {PNM_NOESCAPE, FNM_NOESCAPE},
                                  {PNM_PATHNAME, FNM_PATHNAME},
                                  {PNM_PATHNAME | PNM_NOESCAPE, FNM_PATHNAME | FNM_NOESCAPE}};
    RandomPatterns random(20240611);
    TPathMatch matcher;
    int compared = 0, matched = 0;
    for (int i = 0; i < 5000; ++i) {
        std::vector<Piece> pieces = random.pattern();
        std::string pattern = join(pieces);
        ASSERT_EQ(0, matcher.initialize(pattern.c_str(), true, false));
        for (int j = 0; j < 12; ++j) {
            std::string text = random.text(pieces);
            for (const FlagPair& f : flagPairs) {
                int expected = ::fnmatch(pattern.c_str(), text.c_str(), f.glibc) == 0 ? 0 : 1;
                int got = matcher.fnmatch(pattern.c_str(), text.c_str(), f.ours, false);
                ASSERT_EQ(expected, got) << "pattern '" << pattern << "' text '" << text << "' flags " << f.ours;
                EXPECT_EQ(expected, matcher.fnmatch(pattern.c_str(), text.c_str(), f.ours, true));
                ++compared;
                matched += expected == 0;
            }
            // match() is fnmatch with the pathname flag.
            int expected = ::fnmatch(pattern.c_str(), text.c_str(), FNM_PATHNAME) == 0;
            ASSERT_EQ(expected != 0, matcher.match(text.c_str())) << "pattern '" << pattern << "' text '" << text << "'";
        }
    }
    // The generator must produce both answers in good numbers to mean anything.
    EXPECT_GT(matched, compared / 10);
    EXPECT_LT(matched, compared * 9 / 10);
}

// The same kind of random patterns, "**" included, against the plain backtracking reference:
// the next component and the flags as well as the answer.
TEST(PathMatcherVsReference, RandomPatternsLeaveTheSameState) {
    RandomPatterns random(77);
    TPathMatchTemplate<char> matcher;
    const char* extras[] = {"/**/", "**", "/**", "*/"};
    for (int i = 0; i < 5000; ++i) {
        std::vector<Piece> pieces = random.pattern();
        if (random.pick(2)) pieces.insert(pieces.begin() + random.pick(static_cast<int>(pieces.size())), Piece{extras[random.pick(4)], "/x/"});
        std::string pattern = (random.pick(2) ? "/" : "") + join(pieces);
        ASSERT_EQ(0, matcher.initialize(pattern.c_str(), true, false));
        pathmatch_ref::ReferenceMatcher<char> reference;
        reference.setPattern(pattern.c_str());
        for (int j = 0; j < 12; ++j) {
            std::string text = (random.pick(2) ? "/" : "") + random.text(pieces);
            SCOPED_TRACE("pattern '" + pattern + "' text '" + text + "'");
            bool expected = reference.match(text.c_str());
            ASSERT_EQ(expected, matcher.match(text.c_str()));
            EXPECT_EQ(reference.literalMatch, matcher.isLiteralMatch());
            EXPECT_EQ(reference.recursiveMatch, matcher.isRecursiveMatch());
            EXPECT_EQ(reference.matchEverything, matcher.isMatchEverything());
            char want[1100], got[1100];
            int kind = reference.getNextBasename(want);
            ASSERT_EQ(kind, matcher.getNextBasename(got));
            if (kind == 1 || kind == 2) {
                EXPECT_STREQ(want, got);
            }
        }
    }
}

// Paths far longer than the pattern (the matcher keeps its backward rows in blocks of a few
// dozen characters per mask word and computes them again): the same state as the reference.
TEST(PathMatcherVsReference, LongPathsBehindARecursiveRunLeaveTheSameState) {
    RandomPatterns random(91);
    TPathMatchTemplate<char> matcher;
    for (int i = 0; i < 600; ++i) {
        std::vector<Piece> pieces = random.pattern();
        std::string pattern = "/**/" + join(pieces);
        if (random.pick(2)) pattern = "/" + join(random.pattern()) + pattern; // before the run too
        ASSERT_EQ(0, matcher.initialize(pattern.c_str(), true, false));
        pathmatch_ref::ReferenceMatcher<char> reference;
        reference.setPattern(pattern.c_str());
        for (int j = 0; j < 4; ++j) {
            std::string text;
            for (int k = 20 + random.pick(60); k > 0; --k) text += "/" + std::string(1 + random.pick(8), "abxy."[random.pick(5)]);
            text += "/" + random.text(pieces);
            SCOPED_TRACE("pattern '" + pattern + "' text '" + text + "'");
            bool expected = reference.match(text.c_str());
            ASSERT_EQ(expected, matcher.match(text.c_str()));
            EXPECT_EQ(reference.recursiveMatch, matcher.isRecursiveMatch());
            char want[1100], got[1100];
            int kind = reference.getNextBasename(want);
            ASSERT_EQ(kind, matcher.getNextBasename(got));
            if (kind == 1 || kind == 2) {
                EXPECT_STREQ(want, got);
            }
        }
    }
}

} // namespace

// Code points above the byte range (literals, brackets and their bounds up to the largest unit)
// against the reference, through match and through fnmatch under every flag set.
TEST(PathMatcherVsReference, RandomCodePointPatternsLeaveTheSameState) {
    const unsigned int units[] = {'/', 'a', 'A', '*', '?', '[', ']', '\\', '-', '!', 0xE9, 0x100, 0x101, 0x4E00, 0x10FFFF, 0xFFFFFFFFu};
    const int count = sizeof units / sizeof units[0];
    std::mt19937 rng(31);
    for (int fold = 0; fold < 2; ++fold) {
        TPathMatchTemplate<unsigned int> matcher;
        if (fold) matcher.caseInsensitive();
        for (int i = 0; i < 20000; ++i) {
            std::vector<unsigned int> pattern, text;
            for (int k = static_cast<int>(rng() % 9); k > 0; --k) pattern.push_back(units[rng() % count]);
            for (int k = static_cast<int>(rng() % 8); k > 0; --k) text.push_back(units[rng() % count]);
            pattern.push_back(0);
            text.push_back(0);
            pathmatch_ref::ReferenceMatcher<unsigned int> reference;
            reference.foldCase = fold != 0;
            int flags = static_cast<int>(rng() % 8);
            int got, expected;
            if (rng() % 2) {
                got = matcher.fnmatch(pattern.data(), text.data(), flags);
                expected = reference.fnmatch(pattern.data(), text.data(), flags);
            } else {
                ASSERT_EQ(0, matcher.initialize(pattern.data(), true, false));
                reference.setPattern(pattern.data());
                got = matcher.match(text.data()) ? 0 : 1;
                expected = reference.match(text.data()) ? 0 : 1;
            }
            SCOPED_TRACE(i);
            ASSERT_EQ(expected, got);
            EXPECT_EQ(reference.literalMatch, matcher.isLiteralMatch());
            EXPECT_EQ(reference.recursiveMatch, matcher.isRecursiveMatch());
            EXPECT_EQ(reference.matchEverything, matcher.isMatchEverything());
            unsigned int want[1100], have[1100];
            int kind = reference.getNextBasename(want);
            ASSERT_EQ(kind, matcher.getNextBasename(have));
            for (int k = 0; (kind == 1 || kind == 2) && (k == 0 || want[k - 1] != 0); ++k) ASSERT_EQ(want[k], have[k]);
        }
    }
}
