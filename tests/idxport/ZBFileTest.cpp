// The portable file: opens, buffered I/O and positions, text lines, adopted handles, waits.
#include "idxport/ZBFile.h"

#include "base/RyClock.h"
#include "base/StorageFaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using idxtest::TempDir;

namespace {

// Letter i is 'a' plus (7i + i/26) mod 26. Since 7 and 26 share no factor, each full run of 26
// holds every letter once, and the next run is shifted by one: byte 0 is 'a', byte 1 'h', byte 26
// 'b'. The text repeats after 676 bytes, so bytes lost, doubled or moved by other distances show
// up in a comparison.
std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// F_GETFD changes nothing and fails on a closed descriptor. The answer is about the number: once
// closed, it may be given out again by a later open, so ask before opening anything else.
bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

} // namespace

// One file in a fresh folder, opened by the test through openWith.
class ZBFileBuffered : public ::testing::Test {
protected:
    // ASSERT_EQ returns from the function it stands in, so this must be void, and a failed open
    // ends this helper but not the test that called it.
    void openWith(const std::string& content, sfOpenMode_t mode) {
        idxtest::writeFile(path, content);
        ASSERT_EQ(f.open(path.c_str(), mode, 0, 0), 0);
    }
    // The order of these members matters: path is built from dir, and f, declared last, is
    // destroyed first, so the file is closed before its folder goes.
    TempDir dir;
    std::string path = dir.file("f");
    ZBFile f;
};

TEST(ZBFileOpen, RetriesEveryFailureOneSecondApartThenKeepsErrno) {
    TempDir dir;
    ryclock::FakeClock clock;
    ryclock::ScopedClock scoped(&clock);
    ZBFile f;
    // The third argument counts retries after the first attempt, so 3 gives four attempts with
    // three pauses between them and none after the last. sfOpenWrite does not create a missing
    // file, hence ENOENT.
    EXPECT_EQ(f.open(dir.file("missing").c_str(), sfOpenWrite, 3, 0), -1);
    EXPECT_EQ(f.getLastError(), ENOENT);
    EXPECT_EQ(clock.sleeps(), (std::vector<int64_t>{1000, 1000, 1000})); // 4 attempts
    EXPECT_FALSE(f.isOpened());
    EXPECT_STREQ(f.getPath(), dir.file("missing").c_str());
}

TEST(ZBFileOpen, ModesCreateExcludeAndNeverTruncate) {
    TempDir dir;
    std::string path = dir.file("f");
    // The umask takes bits away from the mode of a new file. 022 removes nothing from 0744, while
    // one inherited from the shell, such as 077, would leave 0700. The old mask is put back
    // because it belongs to the whole process.
    mode_t oldMask = umask(022);
    {
        ZBFile f;
        ASSERT_EQ(f.open(path.c_str(), sfOpenCreate, 0, 0), 0);
        ASSERT_EQ(f.write("hello", 5), 5);
    }
    umask(oldMask);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0744u); // permissions 0 mean 0744

    ZBFile exclusive;
    EXPECT_EQ(exclusive.open(path.c_str(), sfOpenExclusiveCreate, 0, 0), -1);
    EXPECT_EQ(exclusive.getLastError(), EEXIST);

    ZBFile again;
    // Opening with sfOpenCreate takes an existing file as it is. The content is still there
    // afterwards, so a caller who wants an empty file has to call truncate().
    ASSERT_EQ(again.open(path.c_str(), sfOpenCreate, 0, 0), 0);
    EXPECT_EQ(idxtest::readFile(path), "hello");
    EXPECT_EQ(again.open(path.c_str(), sfOpenRead, 0, 0), -1); // open while open
    EXPECT_EQ(again.getLastError(), -1);

    ZBFile badMode;
    // A value outside the known modes is refused with 22, not with the -1 that a second open on
    // the same object leaves.
    EXPECT_EQ(badMode.open(path.c_str(), static_cast<sfOpenMode_t>(5), 0, 0), -1);
    EXPECT_EQ(badMode.getLastError(), 22);
}

TEST(ZBFileMisuse, EachRefusalSetsLastErrorMinusOne) {
    TempDir dir;
    std::string path = dir.file("f");
    idxtest::writeFile(path, "data");
    char buf[8];
    struct Case {
        const char* what;
        // Where a case needs an open file or a first lock, a failed setup returns -9. That cannot
        // be taken for the -1 under test.
        std::function<int(ZBFile&)> call;
    };
    std::vector<Case> cases = {
        {"read while closed", [&](ZBFile& f) { return f.read(buf, 4); }},
        {"seek while closed", [&](ZBFile& f) { return f.seek(0, sfSeekStart); }},
        {"lock while closed", [&](ZBFile& f) { return f.lock(sfLockExclusive, 0); }},
        {"unlock while not locked", [&](ZBFile& f) { return f.unlock(); }},
        {"write on a read-mode file", [&](ZBFile& f) { return f.open(path.c_str(), sfOpenRead, 0, 0) ? -9 : f.write("x", 1); }},
        {"read on a write-mode file", [&](ZBFile& f) { return f.open(path.c_str(), sfOpenWrite, 0, 0) ? -9 : f.read(buf, 1); }},
        {"seek mode out of range",
         [&](ZBFile& f) { return f.open(path.c_str(), sfOpenRead, 0, 0) ? -9 : f.seek(0, static_cast<sfSeekMode_t>(3)); }},
        {"line into a buffer of size 0", [&](ZBFile& f) { return f.open(path.c_str(), sfOpenRead, 0, 0) ? -9 : f.getLine(buf, 0); }},
        {"second lock",
         [&](ZBFile& f) {
             if (f.open(path.c_str(), sfOpenReadWrite, 0, 0) || f.lock(sfLockExclusive, 0) != 1) return -9;
             // A second lock on the same object is misuse and gives -1. It is not the 0 that a
             // lock held elsewhere would give.
             return f.lock(sfLockExclusive, 0);
         }},
        {"lock mode out of range",
         [&](ZBFile& f) { return f.open(path.c_str(), sfOpenReadWrite, 0, 0) ? -9 : f.lock(static_cast<sfLockMode_t>(2), 0); }},
    };
    for (const Case& c : cases) {
        // A fresh object for each case, so that neither an open file nor a last error is carried
        // over from the case before.
        ZBFile f;
        EXPECT_EQ(c.call(f), -1) << c.what;
        EXPECT_EQ(f.getLastError(), -1) << c.what;
    }
}

TEST_F(ZBFileBuffered, WritesWaitInTheBufferAndOffsetsCountThem) {
    openWith("", sfOpenReadWrite);
    std::string data = pattern(5130);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(f.bufWrite(data.data() + 10 * i, 10), 10);
    EXPECT_EQ(f.getCurOffset(), 30);
    EXPECT_EQ(idxtest::readFile(path).size(), 0u); // nothing written out yet
    // 70 more fill the buffer to 100; then 5,000: 924 complete the buffer, the rest goes straight out.
    ASSERT_EQ(f.bufWrite(data.data() + 30, 70), 70);
    // The buffer holds 1,024 bytes. With 100 waiting, the first 924 fill it and it is written out;
    // the other 4,076 follow directly, which makes 5,100 bytes in the file and none waiting.
    ASSERT_EQ(f.bufWrite(data.data() + 100, 5000), 5000);
    EXPECT_EQ(idxtest::readFile(path).size(), 5100u);
    ASSERT_EQ(f.bufWrite(data.data() + 5100, 30), 30);
    // The offset is the logical one: 5,100 bytes in the file plus 30 still in the buffer.
    EXPECT_EQ(f.getCurOffset(), 5130);
    ASSERT_EQ(f.bufWriteFlush(), 0);
    EXPECT_EQ(idxtest::readFile(path), data);

    // truncate() empties the file and also takes the position back to 0. Left at 5,130, the next
    // write would leave a hole of zeros before it.
    ASSERT_EQ(f.truncate(), 0);
    EXPECT_EQ(f.getCurOffset(), 0);
    EXPECT_EQ(idxtest::readFile(path), "");
}

TEST_F(ZBFileBuffered, ReadsHandOutReadAheadThenGoStraightToTheFile) {
    std::string data = pattern(5000);
    openWith(data, sfOpenRead);
    std::string got(5000, 0);
    ASSERT_EQ(f.bufRead(&got[0], 10), 10);
    EXPECT_EQ(f.getCurOffset(), 10); // 1,024 read, 1,014 waiting
    // The 1,014 waiting bytes are handed out first and the other 1,486 come from the file, so the
    // position is 10 + 2,500 = 2,510.
    ASSERT_EQ(f.bufRead(&got[10], 2500), 2500);
    EXPECT_EQ(f.getCurOffset(), 2510);
    ASSERT_EQ(f.bufRead(&got[2510], 100), 100);
    ASSERT_EQ(f.bufRead(&got[2610], 4000), 2390); // short at the end of the file
    EXPECT_EQ(got, data);
    EXPECT_EQ(f.bufRead(&got[0], 10), 0);

    // Mode 1 counts from the handle, which is ahead of the logical position by the read-ahead.
    ASSERT_EQ(f.seek(100, sfSeekStart), 0);
    ASSERT_EQ(f.bufRead(&got[0], 1), 1);
    // The logical position is 101 here, but the handle stands at 1,124. A relative seek of 0 is
    // therefore no standstill: it drops the 1,023 waiting bytes and moves on by as many.
    ASSERT_EQ(f.seek(0, sfSeekCurrent), 0);
    EXPECT_EQ(f.getCurOffset(), 100 + 1024);
}

TEST_F(ZBFileBuffered, GrowingTheBufferKeepsWaitingBytes) {
    std::string data = pattern(3000);
    openWith(data, sfOpenReadWrite);
    std::string got(3000, 0);
    ASSERT_EQ(f.bufRead(&got[0], 10), 10);
    // 1,014 bytes read ahead are waiting at this moment. If the new buffer did not take them over,
    // the next read would go on at byte 1,024 instead of byte 10.
    ASSERT_EQ(f.setBufSize(4096), 0);
    ASSERT_EQ(f.bufRead(&got[10], 2990), 2990);
    EXPECT_EQ(got, data);
    EXPECT_EQ(f.setBufSize(0), -1);
    EXPECT_EQ(f.getLastError(), -1);
}

TEST_F(ZBFileBuffered, ShrinkingTheBufferUnderWaitingBytesLosesNothing) {
    openWith("", sfOpenReadWrite);
    std::string data = pattern(3000);
    ASSERT_EQ(f.bufWrite(data.data(), 500), 500);
    // 500 bytes wait and the new size holds 100. They must reach the file ahead of the 2,500 that
    // follow, whole and in order.
    ASSERT_EQ(f.setBufSize(100), 0);
    ASSERT_EQ(f.bufWrite(data.data() + 500, 2500), 2500);
    ASSERT_EQ(f.close(), 0);
    EXPECT_EQ(idxtest::readFile(path), data);
}

struct LineCase {
    const char* name;
    std::string content;
    unsigned long size;
    // A result of 1 is a complete line, 0 the end of the file and -1 a line cut to fit. The size
    // counts the closing NUL, so a size of 4 holds three characters.
    std::vector<std::pair<int, std::string>> lines; // result and text of each call, in order
    int cutError;                                   // last error after the first cut line
};

TEST(ZBFileGetLine, TableOfLineEndsCutsAndEndsOfFile) {
    std::string longLine(3000, 'x');
    // A CR is held back until the next byte shows whether it belongs to a line end. In
    // "abc\rd\nok\n" with size 4, abc fills the buffer; d proves the CR to be text, which no
    // longer fits, so the line is cut, the rest up to the LF is skipped and the next call returns
    // "ok".
    std::vector<LineCase> cases = {
        {"CR LF and LF end lines", "ab\r\ncd\n", 100, {{1, "ab"}, {1, "cd"}, {0, ""}}, 0},
        {"a lone CR inside a line stays", "a\rb\n", 100, {{1, "a\rb"}, {0, ""}}, 0},
        {"a file of one CR is empty", "\r", 100, {{0, ""}, {0, ""}}, 0},
        {"a CR before the end of the file is dropped", "ab\r", 100, {{1, "ab"}, {0, ""}}, 0},
        {"CR CR LF keeps the first CR", "a\r\r\nb", 100, {{1, "a\r"}, {1, "b"}, {0, ""}}, 0},
        {"last line without LF", "x\nlast", 100, {{1, "x"}, {1, "last"}, {0, ""}}, 0},
        {"empty lines", "\n\nz", 100, {{1, ""}, {1, ""}, {1, "z"}, {0, ""}}, 0},
        {"cut line, rest skipped", "abcdef\nxy\n", 4, {{-1, "abc"}, {1, "xy"}, {0, ""}}, -2},
        {"a waiting CR cuts and the byte after it goes", "abc\rd\nok\n", 4, {{-1, "abc"}, {1, "ok"}, {0, ""}}, -2},
        {"cut line at the end of the file", "abcdef", 4, {{-1, "abc"}, {0, ""}}, -2},
        {"size 1 holds the NUL only", "a\n\n", 1, {{-1, ""}, {1, ""}, {0, ""}}, -2},
        {"a line across several buffer refills", longLine + "\nend\n", 4096, {{1, longLine}, {1, "end"}, {0, ""}}, 0},
    };
    TempDir dir;
    for (const LineCase& c : cases) {
        std::string path = dir.file("lines");
        idxtest::writeFile(path, c.content);
        ZBFile f;
        ASSERT_EQ(f.open(path.c_str(), sfOpenRead, 0, 0), 0) << c.name;
        // The '#' filling makes a missing NUL visible, because the text compared below would then
        // run on into it. This covers the end of the file too, where the buffer must hold an empty
        // string.
        std::vector<char> buf(c.size + 1, '#');
        for (size_t i = 0; i < c.lines.size(); ++i) {
            int r = f.getLine(buf.data(), c.size);
            EXPECT_EQ(r, c.lines[i].first) << c.name << " call " << i;
            EXPECT_EQ(std::string(buf.data()), c.lines[i].second) << c.name << " call " << i;
            if (r == -1 && i == 0) {
                EXPECT_EQ(f.getLastError(), c.cutError) << c.name;
            }
        }
    }
}

TEST(ZBFileGetLine, WideLinesSkipByteOrderMarksAndJoinUnitsSplitByReads) {
    std::u32string text = U"\uFEFFab\r\n\uFEFF\uFEFFc\nlast";
    // The units are 4 bytes in the machine's own order, the size of wchar_t on Linux, which is
    // what getLineW hands out.
    std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 4);
    bytes += "xy"; // a partial unit at the end of the file is no character
    TempDir dir;
    std::string path = dir.file("wide");
    idxtest::writeFile(path, bytes);
    // With 6 bytes to a read, one raw read ends in the middle of the second unit. The half must be
    // kept and joined with the next read, or all later characters would be shifted.
    for (unsigned int bufSize : {1024u, 6u}) { // 6: raw reads end inside units
        ZBFile f;
        ASSERT_EQ(f.open(path.c_str(), sfOpenRead, 0, 0), 0);
        ASSERT_EQ(f.setBufSize(bufSize), 0);
        wchar_t buf[16];
        ASSERT_EQ(f.getLineW(buf, 16), 1);
        EXPECT_EQ(std::wstring(buf), L"ab");
        ASSERT_EQ(f.getLineW(buf, 16), 1);
        EXPECT_EQ(std::wstring(buf), L"\uFEFFc"); // the mark after a mark is taken
        ASSERT_EQ(f.getLineW(buf, 16), 1);
        EXPECT_EQ(std::wstring(buf), L"last");
        // Two bytes remain after the last line, half a unit. They count as the end of the file,
        // and asking again gives the same answer.
        EXPECT_EQ(f.getLineW(buf, 16), 0);
        ASSERT_EQ(f.getLineW(buf, 3), 0);
    }
}

TEST_F(ZBFileBuffered, PutLineWritesTextAndLineFeed) {
    openWith("", sfOpenReadWrite);
    ASSERT_EQ(f.putLine("one", false), 0);
    EXPECT_EQ(idxtest::readFile(path), "");
    ASSERT_EQ(f.putLine("two", true), 0);
    EXPECT_EQ(idxtest::readFile(path), "one\ntwo\n");
}

TEST(ZBFileHandles, AdoptedHandlesCloseOnlyThroughClose) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        ZBFile f;
        // The first handle is for reading and the second for writing, so what the object writes
        // into the pipe comes back to it.
        ASSERT_EQ(f.setHandles(fds[0], fds[1], sfOpenReadWrite), 0);
        EXPECT_EQ(f.setHandles(fds[0], fds[1], sfOpenReadWrite), 0); // adopted objects may adopt again
        ASSERT_EQ(f.write("hi\n", 3), 3);
        char buf[8];
        // The pipe holds three bytes and its write end is still open, so getLine has to return on
        // the LF. Waiting for a full buffer would block for good.
        ASSERT_EQ(f.getLine(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "hi");
    }
    // The destructor leaves adopted handles open, since their owner may still use them. In the
    // next block the explicit close() closes both.
    EXPECT_TRUE(descriptorOpen(fds[0]));
    EXPECT_TRUE(descriptorOpen(fds[1]));
    {
        ZBFile f;
        ASSERT_EQ(f.setHandles(fds[0], fds[1], sfOpenReadWrite), 0);
        EXPECT_EQ(f.close(), 0);
        EXPECT_FALSE(f.isOpened());
    }
    EXPECT_FALSE(descriptorOpen(fds[0]));
    EXPECT_FALSE(descriptorOpen(fds[1]));

    TempDir dir;
    ZBFile own;
    ASSERT_EQ(own.open(dir.file("f").c_str(), sfOpenCreate, 0, 0), 0);
    // An object that opened its own file refuses to adopt. Accepting would lose track of the
    // descriptor it has to close.
    EXPECT_EQ(own.setHandles(0, 1, sfOpenReadWrite), -1);
    EXPECT_EQ(own.getLastError(), -1);
}

TEST(ZBFileSelect, ReturnsAtOnceAndWorksAboveDescriptor1024) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit may be raised up to the hard limit without privileges. Where even that is too
    // low, the test goes on with the ordinary low descriptor.
    if (limit.rlim_cur < 1600 && limit.rlim_max >= 1600) {
        limit.rlim_cur = 1600;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    int high = fds[0];
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= 1600) {
        high = dup2(fds[0], 1500); // an fd_set would overrun here
        ASSERT_EQ(high, 1500);
        // The copy at 1500 is now the one read end, so closing f below leaves nothing of the pipe
        // open.
        close(fds[0]);
    }
    ZBFile f;
    ASSERT_EQ(f.setHandles(high, fds[1], sfOpenReadWrite), 0);
    EXPECT_EQ(f.selectForRead(0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(f.selectForRead(0), 1);
    EXPECT_EQ(f.close(), 0);

    ZBFile closed;
    EXPECT_EQ(closed.selectForRead(0), -1); // no read handle
}

TEST(ZBFileSelect, ATimeOutPassesOnThePlatformClock) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ryclock::FakeClock clock;
    ryclock::ScopedClock scoped(&clock);
    ZBFile f;
    ASSERT_EQ(f.setHandles(fds[0], fds[1], sfOpenReadWrite), 0);
    // The time-out is in seconds and passes as one sleep of 7,000 ms on the fake clock, so no real
    // time goes by. f holds the write end as well, so the pipe is not at its end, which would
    // count as readable.
    EXPECT_EQ(f.selectForRead(7), 0);
    EXPECT_EQ(clock.sleeps(), std::vector<int64_t>{7000});
    f.close();
}

TEST(ZBFileMutexName, LastSixComponentsJoinedByUnderscores) {
    // Of eight components a and b are dropped and the last six joined. A leading slash adds no
    // empty part, so "/x/y" and "x/y" share a name, as do longer paths that differ only before
    // their last six components.
    struct {
        const char* path;
        const char* name;
    } cases[] = {{"/a/b/c/d/e/f/g/h", "c_d_e_f_g_h"}, {"/x/y", "x_y"}, {"x/y", "x_y"}, {"/f", "f"},
                 {"plain", "plain"},              {"/a/b/c/d/e/f", "a_b_c_d_e_f"}};
    for (const auto& c : cases) EXPECT_EQ(ZBFile::mutexNameFromPath(c.path), c.name) << c.path;
}

// A flush that a file-size limit cuts short writes only part of the buffer; the rest goes out
// once the limit is lifted, by close() or by the destructor, and no byte goes out twice.
TEST(ZBFileFailedWrites, WhatAShortWriteWroteIsNeverWrittenAgain) {
    for (bool byClose : {true, false}) {
        SCOPED_TRACE(byClose ? "close" : "destructor");
        TempDir dir;
        std::string path = dir.file("f");
        std::string data = pattern(2024);
        // The size limit applies to a whole process, so it is set in a child. The codes from 10 to
        // 16 say which step went wrong.
        int rc = idxtest::runInChild([&] {
            rlimit was;
            {
                ZBFile f;
                if (f.open(path.c_str(), sfOpenCreate, 0, 0) != 0) return 11;
                if (f.bufWrite(data.data(), 1024) != 1024) return 12;         // straight to the file
                if (f.bufWrite(data.data() + 1024, 1000) != 1000) return 13;  // waits in the buffer
                if (!idxtest::limitFileSize(1500, was)) return 10;
                // The file has 1,024 bytes and may grow to 1,500, so 476 fit and 524 stay in the
                // buffer. The flush still reports -1, and the offset must count both parts: 1,500
                // + 524 = 2,024.
                if (f.bufWriteFlush() != -1) return 14; // 476 of the 1,000 go out
                const bool offsetRight = f.getCurOffset() == 2024;
                // The limit has to be lifted before the close or the end of this block, or the
                // remaining 524 bytes would be refused again.
                setrlimit(RLIMIT_FSIZE, &was);
                if (byClose && f.close() != 0) return 16;
                if (!offsetRight) return 15;
            }
            // Outside the inner block on purpose: f is destroyed before the child returns, which
            // is the write that the destructor case depends on.
            return 0;
        });
        EXPECT_EQ(rc, 0);
        std::string got = idxtest::readFile(path);
        // Writing the whole buffer again would give 1,500 + 1,000 = 2,500 bytes. The size check
        // reports such a number, and the content check below does not print 2,024 letters.
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
    }
}

// Bytes that a failed flush could not write belong to the file they were written for: a close
// or an unlock that fails drops them, so they neither reach the next file this object opens nor
// go out later, after the caller's lock is gone.
TEST(ZBFileFailedWrites, BytesAFailedCloseOrUnlockCouldNotWriteGoNowhereElse) {
    struct Case {
        const char* what;
        std::function<int(ZBFile&)> failingStep;
    } cases[] = {
        {"close", [](ZBFile& f) { return f.close(); }},
        {"unlock", [](ZBFile& f) { return f.lock(sfLockExclusive, 0) == 1 ? f.unlock() : -9; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string first = dir.file("first"), second = dir.file("second");
        {
            ZBFile f;
            ASSERT_EQ(f.open(first.c_str(), sfOpenCreate, 0, 0), 0);
            ASSERT_EQ(f.bufWrite("password=first-file-secret|", 27), 27);
            if (std::string(c.what) == "unlock") { // a first unlock that succeeds writes what waits
                // The unlock writes out what waits, so in this case the first record is in the
                // file before the fault. In the close case it still waits together with the second
                // one, and both are lost.
                ASSERT_EQ(f.lock(sfLockExclusive, 0), 1);
                ASSERT_EQ(f.unlock(), 0);
            }
            ASSERT_EQ(f.bufWrite("lost|", 5), 5);
            // Armed just before the step under test, so the open and the earlier writes go
            // through, and switched off right after it, so the second file is written normally.
            storagefaults::failCall(1, ENOSPC);
            EXPECT_EQ(c.failingStep(f), -1);
            storagefaults::off();
            // After a failed unlock the file is still open and must be closed before the object
            // can open the second one. After a failed close this is an extra call whose result
            // does not matter.
            f.close();
            ASSERT_EQ(f.open(second.c_str(), sfOpenCreate, 0, 0), 0);
            ASSERT_EQ(f.bufWrite("second|", 7), 7);
            EXPECT_EQ(f.close(), 0);
        }
        EXPECT_EQ(idxtest::readFile(first), std::string(c.what) == "unlock" ? "password=first-file-secret|" : "");
        EXPECT_EQ(idxtest::readFile(second), "second|");
    }
}

namespace {

// A clock that runs a step at each of its sleeps.
class SteppingClock : public ryclock::FakeClock {
public:
    std::function<void()> step;
    // The sleep is recorded first, so the fake time has already passed when the step runs. The
    // step plays the other party at the moment the waiter sleeps, without a thread or a second
    // process.
    void sleepMs(int64_t ms) override {
        FakeClock::sleepMs(ms);
        if (step) step();
    }
};

} // namespace

// A holder that replaces the file while a waiter waits for its lock: each lock the waiter is
// granted on a replaced file is given back and the new file taken, up to kReplacedRounds - 1
// replacements in a row; at kReplacedRounds the waiter gives up with ESTALE.
TEST(ZBFileLockCurrent, ALockOnAReplacedFileIsTakenOnTheNewFileUpToTheBound) {
    for (int replacements : {ZBFile::kReplacedRounds - 1, ZBFile::kReplacedRounds}) {
        SCOPED_TRACE(replacements);
        TempDir dir;
        std::string path = dir.file("shared");
        idxtest::writeFile(path, "v0");
        SteppingClock clock;
        ryclock::ScopedClock scoped(&clock);
        // Both objects live in one process and still exclude each other, because a lock belongs to
        // the open file of its object.
        ZBFile holder, waiter;
        ASSERT_EQ(holder.open(path.c_str(), sfOpenReadWrite, 0, 0), 0);
        ASSERT_EQ(holder.lock(sfLockExclusive, 0), 1);
        int done = 0;
        clock.step = [&] { // the holder puts a new file in place and lets its old one go
            // Once all replacements are made, further sleeps of the waiter change nothing.
            if (done == replacements) return;
            ++done;
            idxtest::writeFile(path + ".new", "v" + std::to_string(done));
            // The rename puts a new file under the path, while the waiter's handle stays on the
            // old one. The close that follows releases the old lock, so the waiter is granted a
            // lock on a file the path no longer names.
            ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
            holder.close();
            // Before the last round the holder locks the new file as well, which forces the waiter
            // to sleep again and so triggers the next step. After the last round the newest file
            // is left free.
            if (done < replacements) {
                ASSERT_EQ(holder.open(path.c_str(), sfOpenReadWrite, 0, 0), 0);
                ASSERT_EQ(holder.lock(sfLockExclusive, 0), 1);
            }
        };
        ASSERT_EQ(waiter.open(path.c_str(), sfOpenReadWrite, 0, 0), 0);
        int rc = waiter.lockCurrent(sfLockExclusive, 100);
        if (replacements < ZBFile::kReplacedRounds) {
            EXPECT_EQ(rc, 1);
            EXPECT_TRUE(waiter.isPathCurrent());
            char buf[8] = {};
            // Read through the waiter's own handle, not by path, which shows that the handle
            // itself moved to the newest file. The zeroed buffer keeps one byte spare for the NUL.
            EXPECT_GT(waiter.read(buf, sizeof buf - 1), 0);
            EXPECT_STREQ(buf, ("v" + std::to_string(replacements)).c_str()); // the newest file
        } else {
            // The newest file is free by now, yet the count of replaced files has reached the
            // bound. The waiter ends with an error and holds no lock on any of them.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(waiter.getLastError(), ESTALE);
            EXPECT_FALSE(waiter.isLocked());
        }
    }
}
