// Job tokens: the forms other programs send, what each parse gives and what it logs.
#include "icommon.h"
#include "log/RyLogBackend.h"

#include <gtest/gtest.h>

namespace {

// Checks job tokens, the text jobId:phase:attempt:counter, in both directions. A table drives the
// parser over well-formed, short and malformed tokens and compares the result, the four fields and
// the logged line; other tests build tokens and parse them back. The last two tests raise the log
// level, which is global, and must set it to -1 again when done.
struct TokenCase {
    const char* token;
    bool parsed;
    long long jobId;
    unsigned long phase, attempt, counter;
    const char* logged; // a fragment of a level-1 line, or null
};

// An unreadable field does not fail the parse: it reads as 0 and is logged. Only a null or empty
// token, or one with a single colon and so no attempt number, is refused.
const TokenCase kTokens[] = {
    {"12345:2:1:0", true, 12345, 2, 1, 0, nullptr},
    {"12345:2:1", true, 12345, 2, 1, 0, nullptr},                 // three fields: counter 0
    {"12345:2:1:7:9", true, 12345, 2, 1, 7, nullptr},             // the counter reads up to the colon
    {"12345", true, 12345, 0, 0, 0, "old format of job token received '12345'"},
    {"12345:2", false, 0, 0, 0, 0, "cannot detect attempt number in '12345:2'"},
    {":", false, 0, 0, 0, 0, "cannot detect attempt number"},
    {"abc:2:1", true, 0, 2, 1, 0, "Invalid jobId"},
    {"12345::1", true, 12345, 0, 1, 0, "Invalid phaseNumber"},
    {"12345:2::", true, 12345, 2, 0, 0, "Invalid attemptNumber"},
    {"12345:2:1:x", true, 12345, 2, 1, 0, "Invalid writeOpenCounter"},
    {" 77:+3:12abc:4", true, 77, 3, 12, 4, nullptr},             // blanks, sign, trailing junk
    {"18446744073709551615:1:1:1", true, -1, 1, 1, 1, nullptr},   // negative ids travel as unsigned
    {"old", true, 0, 0, 0, 0, "Invalid jobId"},
    {"", false, 0, 0, 0, 0, "ERROR: empty job token is received."},
    {nullptr, false, 0, 0, 0, 0, "ERROR: job token 'NULL' is received."},
};

} // namespace

TEST(JobToken, ParseTable) {
    for (const TokenCase& c : kTokens) {
        SCOPED_TRACE(c.token ? c.token : "(null)");
        // A capture for each row, so that a line logged for one token cannot satisfy the check of
        // another.
        rylog::Capture capture;
        // Starting at 99 shows that the parser writes all four outputs, zeros included, even when
        // it refuses the token.
        long long jobId = 99;
        unsigned long phase = 99, attempt = 99, counter = 99;
        EXPECT_EQ(c.parsed, parseJobToken(c.token, jobId, phase, attempt, counter));
        EXPECT_EQ(c.jobId, jobId);
        EXPECT_EQ(c.phase, phase);
        EXPECT_EQ(c.attempt, attempt);
        EXPECT_EQ(c.counter, counter);
        if (c.logged) {
            EXPECT_TRUE(capture.contains(c.logged));
        }
        // The short form has no success flag: it returns 0 for a refused token, the same as for an
        // id that reads as 0.
        EXPECT_EQ(c.parsed ? c.jobId : 0, getJobIdFromJobToken(c.token));
    }
}

TEST(JobToken, BuildAndParseBack) {
    struct Fields {
        long long jobId;
        unsigned long phase, attempt, counter;
        const char* text;
    };
    // A negative id is written as its unsigned 64-bit value: -5 becomes 2^64 - 5, which ends in
    // 611, and parses back to -5.
    const Fields kBuilt[] = {
        {12345, 2, 1, 0, "12345:2:1:0"},
        {5, 0, 1, 0, "5:0:1:0"},
        {-5, 3, 4, 65535, "18446744073709551611:3:4:65535"},
        {0x7FFFFFFFFFFFFFFFll, 0xFFFFFFFFFFFFFFFFul, 1, 0xFFFFFFFFFFFFFFFFul,
         "9223372036854775807:18446744073709551615:1:18446744073709551615"},
    };
    for (const Fields& f : kBuilt) {
        std::string token = constructJobToken(f.jobId, f.phase, f.attempt, f.counter);
        EXPECT_EQ(f.text, token);
        // The longest token is four numbers of 20 digits and three colons: 4 * 20 + 3 = 83.
        EXPECT_LE(token.size(), 83u);
        long long jobId = 0;
        unsigned long phase = 0, attempt = 0, counter = 0;
        ASSERT_TRUE(parseJobToken(token.c_str(), jobId, phase, attempt, counter));
        EXPECT_EQ(f.jobId, jobId);
        EXPECT_EQ(f.phase, phase);
        EXPECT_EQ(f.attempt, attempt);
        EXPECT_EQ(f.counter, counter);
    }
    // Without a fourth argument the counter is 0.
    EXPECT_EQ("12345:2:1:0", constructJobToken(12345, 2, 1));
}

TEST(JobToken, FakeTokenIsLoggedButBuilt) {
    rylog::setLevel(3);
    rylog::Capture capture;
    EXPECT_EQ("5:0:1:0", constructJobToken(5, 0, 1, 0));
    EXPECT_EQ(1u, capture.count("Fake jobToken will be created."));
    constructJobToken(5, 1, 1, 0);
    // Phase 0 caused the line above; a token with phase 1 must not add another, so the count stays
    // at one.
    EXPECT_EQ(1u, capture.count("Fake jobToken will be created."));
    rylog::setLevel(-1);
}

TEST(JobToken, OnlyTheFirst127CharactersCount) {
    rylog::setLevel(3);
    // 120 characters of job id digits and blanks, then ":1:2" would fit; push the colons out.
    std::string token = "7" + std::string(126, ' ') + ":1:2:3" + std::string(70, '9');
    rylog::Capture capture;
    long long jobId = 0;
    unsigned long phase = 1, attempt = 1, counter = 1;
    // The 7 and 126 blanks fill all 127 characters, so the first colon is cut off and the token
    // reads as a bare id, with the preset phase 1 overwritten by 0.
    EXPECT_TRUE(parseJobToken(token.c_str(), jobId, phase, attempt, counter));
    EXPECT_EQ(7, jobId);
    EXPECT_EQ(0u, phase);
    EXPECT_TRUE(capture.contains("old format of job token"));
    EXPECT_TRUE(capture.contains("job token '7" + std::string(126, ' ') + "' is parsed."));

    // One digit, 120 blanks and the six characters of ":1:2:3" make exactly 127, so the nines fall
    // away and the counter is 3 rather than 3999...
    std::string fits = "8" + std::string(120, ' ') + ":1:2:3" + std::string(70, '9');
    EXPECT_TRUE(parseJobToken(fits.c_str(), jobId, phase, attempt, counter));
    EXPECT_EQ(8, jobId);
    EXPECT_EQ(3u, counter); // the counter's field is cut at character 127
    rylog::setLevel(-1);
}
