// Starting programs without a shell, and waiting for them.
#include "base/RyProcess.h"

#include "base/RyClock.h"

#include <gtest/gtest.h>

#include <csignal>

TEST(RyProcess, SplitsCommandLinesAtBlanksOutsideDoubleQuotes) {
    struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"\"/bin/cp\" -a /x y;z/. /d", {"/bin/cp", "-a", "/x", "y;z/.", "/d"}},
        {"prog \"a b\"  c\td", {"prog", "a b", "c", "d"}},
        {"a\"b c\"d \"\"", {"ab cd", ""}},
        {"x $(rm -rf /) `id` 'q r'", {"x", "$(rm", "-rf", "/)", "`id`", "'q", "r'"}},
        {"\"unclosed quote", {"unclosed quote"}},
        {"   ", {}},
    };
    // Quotes are dropped but do not end a word: a"b c"d is the one word ab cd, and "" is an empty
    // word. Single quotes, $, backquotes and semicolons are plain characters, and an unclosed
    // quote runs to the end of the line.
    for (const auto& c : cases) EXPECT_EQ(RyProcess::SplitCommandLine(c.line), c.words) << c.line;
}

TEST(RyProcess, StartsWaitsAndReportsWhatWentWrong) {
    RyProcess process;
    std::string error;
    int code = -1;
    ASSERT_TRUE(process.StartProcess("sh", "sh -c \"exit 5\"", &error, 0)); // looked up in PATH
    EXPECT_GT(process.GetChildPid(), 0);
    // Refused even if the first child has exited by now, since nobody has waited for it yet.
    EXPECT_FALSE(process.StartProcess("sh", "sh", &error, 0)); // one child at a time
    ASSERT_TRUE(process.WaitForProcessToEnd(&code, &error, -1));
    EXPECT_EQ(code, 5);
    // The wait above collected the child, so there is none left to wait for.
    EXPECT_FALSE(process.WaitForProcessToEnd(&code, &error, -1));

    char small[10];
    EXPECT_FALSE(process.StartProcess("/nonexistent/program", "program", small, sizeof small, 0));
    // Nine characters and the terminator fill the 10 bytes.
    EXPECT_STREQ(small, "cannot ex"); // cut to the buffer
    EXPECT_FALSE(process.StartProcess("/etc/hostname", "x", &error, 0));
    // Only the start is compared, as the rest is the reason for the failure.
    EXPECT_EQ(error.rfind("cannot execute '/etc/hostname': ", 0), 0u) << error;
}

TEST(RyProcess, ATimedWaitRunsOnThePlatformClock) {
    RyProcess process;
    std::string error;
    ASSERT_TRUE(process.StartProcess("/bin/sleep", "sleep 60", &error, 0));
    {
        ryclock::FakeClock clock;
        ryclock::ScopedClock scoped(&clock);
        int code = 0;
        EXPECT_FALSE(process.WaitForProcessToEnd(&code, &error, 100));
        EXPECT_NE(error.find("still running after 100 ms"), std::string::npos);
    }
    // The wait that timed out left the child running and still held by the object, so its pid is
    // valid here. The next wait collects it, which keeps the real sleep of 60 seconds from
    // outliving the test.
    kill(process.GetChildPid(), SIGKILL);
    int code = 0;
    EXPECT_FALSE(process.WaitForProcessToEnd(&code, &error, -1));
    EXPECT_EQ(error, "process ended by signal 9");
}
