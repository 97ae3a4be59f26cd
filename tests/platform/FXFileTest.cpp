// File, path and text helpers that job metadata relies on, and object GUIDs.
#include "base/CFilterSet.h"
#include "base/FXFile.h"
#include "base/FXPath.h"
#include "base/FXString.h"
#include "base/GetObjectGuid.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// Checks the helpers through what callers can observe: returned errors, output arguments and what
// is left on disk. The tests share no state, and those that touch files each work in a temporary
// folder of their own. Within a test the order often matters, since a later call starts from the
// files, text or filter items that earlier calls left.
TEST(GetObjectGuid, SameInputsGiveTheSameGuidOthersDiffer) {
    std::string a, b, c, d;
    GetObjectGuid("/JOBINFO/JOB_7", 1, '/', a);
    GetObjectGuid("/JOBINFO/JOB_7", 1, '/', b);
    // Differs from the first call in the delimiter alone, so the delimiter must take part in the
    // GUID although the path is the same.
    GetObjectGuid("/JOBINFO/JOB_7", 1, '|', c);
    GetObjectGuid("/JOBINFO/JOB_8", 1, '/', d);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    // Pinned: the GUIDs are stored in indexes and must not change between builds.
    EXPECT_EQ("2443CE90-B939-5B8F-AB32-2F9D840F4DB5", a);
}

TEST(FXFileRemoveFolder, RemovesTheTreeButNothingALinkPointsTo) {
    idxtest::TempDir dir;
    std::string outside = dir.file("outside"), victim = dir.file("victim");
    // Neither level exists yet, so the call has to create the parent as well as the folder named.
    ASSERT_FALSE(FXFolder::CreateFoldersIteratively(outside + "/deep").IsError());
    idxtest::writeFile(outside + "/deep/keep.txt", "keep");
    ASSERT_FALSE(FXFolder::CreateFoldersIteratively(victim + "/sub").IsError());
    idxtest::writeFile(victim + "/sub/f", "x");
    // Lies inside the tree to be removed: the removal must delete the link itself, and descending
    // through it would take keep.txt along.
    ASSERT_EQ(0, ::symlink(outside.c_str(), (victim + "/link").c_str()));
    ASSERT_EQ(0, ::symlink(outside.c_str(), dir.file("linkToOutside").c_str()));

    EXPECT_TRUE(FXFile::RemoveFolder(dir.file("linkToOutside"), 0x71).IsError()) << "a link is no folder";
    ASSERT_FALSE(FXFile::RemoveFolder(victim, 0x71).IsError());
    EXPECT_FALSE(FXPath::DoesPathExist(victim));
    EXPECT_EQ("keep", idxtest::readFile(outside + "/deep/keep.txt"));
}

TEST(FXFileMove, ReplacesOnlyWhenAsked) {
    idxtest::TempDir dir;
    idxtest::writeFile(dir.file("a"), "A");
    idxtest::writeFile(dir.file("b"), "B");
    EXPECT_TRUE(FXFile::RYMoveFileEx(dir.file("a"), dir.file("b"), 0).IsError());
    // Relies on the refused move having left the source in place; only the last argument differs
    // between the two calls.
    ASSERT_FALSE(FXFile::RYMoveFileEx(dir.file("a"), dir.file("b"), 1).IsError());
    EXPECT_EQ("A", idxtest::readFile(dir.file("b")));
    EXPECT_FALSE(FXPath::DoesPathExist(dir.file("a")));
}

TEST(FXPathAndString, SplitJoinAndTrim) {
    // Empty pieces are kept at both ends and in the middle, so "/a//b/" gives five parts, yet an
    // empty text gives none rather than one empty part. An empty delimiter leaves the text whole.
    struct {
        const char* text;
        const char* delimiter;
        std::vector<std::string> parts;
    } splits[] = {
        {"", "/", {}},
        {"a/b", "/", {"a", "b"}},
        {"/a//b/", "/", {"", "a", "", "b", ""}},
        {"a/b", "", {"a/b"}},
        {"a||b", "||", {"a", "b"}},
    };
    for (const auto& row : splits) {
        // The old element must vanish: Split replaces the content of the vector and does not
        // append to it.
        std::vector<std::string> out{"stale"};
        FXString::Split(row.text, row.delimiter, out);
        EXPECT_EQ(row.parts, out) << row.text;
    }
    std::string path = "/tmp";
    FXPath::Append(path, "x");
    // A piece that brings its own leading slash must not produce a double one.
    FXPath::Append(path, "/y");
    EXPECT_EQ("/tmp/x/y", path);
    std::string parent, last;
    // The trailing slash is ignored, so the last component is "b" and not empty.
    FXPath::SplitParentPath("/a/b/", parent, last);
    EXPECT_EQ("/a", parent);
    EXPECT_EQ("b", last);
    // The parent of a top-level name is the root, not an empty string.
    FXPath::SplitParentPath("/a", parent, last);
    EXPECT_EQ("/", parent);
    std::string t = "a///";
    EXPECT_TRUE(FXString::RemoveRight(t, "/"));
    EXPECT_EQ("a//", t) << "one at a time";
    FXString::TrimRight(t, "/");
    EXPECT_EQ("a", t);
    // The result tells whether anything was removed, and by now no slash is left.
    EXPECT_FALSE(FXString::RemoveRight(t, "/"));
    // All trailing slashes go except one that stands for the root: "//" becomes "/", while an
    // empty path stays empty.
    for (const auto& row : std::vector<std::pair<std::string, std::string>>{
             {"/x/y//", "/x/y"}, {"/x/y", "/x/y"}, {"/", "/"}, {"//", "/"}, {"", ""}}) {
        std::string folder = row.first;
        FXPath::RemoveTrailingDelimiter(folder);
        EXPECT_EQ(row.second, folder) << row.first;
    }
    // The last argument asks for a search that ignores case; the result is a zero-based index, or
    // -1 when nothing matches.
    EXPECT_EQ(2, FXString::FindString("xyRYRFC", "ryrfc", true));
    EXPECT_EQ(-1, FXString::FindString("xyRYRFC", "ryrfc", false));
}

TEST(FXPathPlainName, OneComponentOnly) {
    // Dots are refused only when they are the whole name, so "..a" passes. A backslash is refused
    // like a slash. The last row gives its length of 3 explicitly, since otherwise the string
    // would end at the null byte and become the plain name "a".
    for (const auto& row : std::vector<std::pair<std::string, bool>>{{"a.txt", true},
                                                                      {"..a", true},
                                                                      {"a..b", true},
                                                                      {"", false},
                                                                      {".", false},
                                                                      {"..", false},
                                                                      {"../x", false},
                                                                      {"a/b", false},
                                                                      {"a\\b", false},
                                                                      {std::string("a\0b", 3), false}})
        EXPECT_EQ(row.second, FXPath::IsPlainName(row.first)) << row.first;
}

TEST(CFilterSet, WildcardsOfStateOneSelectNames) {
    CFilterSet set;
    EXPECT_FALSE(set.IsIn("a")) << "an empty set holds nothing";
    EXPECT_TRUE(set.AddFilterItem(BFilterNodeState(1), "").IsError());
    set.AddFilterItem(BFilterNodeState(1), "*.log");
    // An item of another state does not select, which is why a.txt is not in the set.
    set.AddFilterItem(BFilterNodeState(2), "*.txt");
    set.AddFilterItem(BFilterNodeState(1), "S1*");
    struct {
        const char* name;
        bool in;
    } table[] = {{"a.log", true}, {"a.txt", false}, {"A.LOG", false}, {"S1/a", true}, {"x/b.log", true}};
    // Matching respects case, and a star also spans slashes: "*.log" takes "x/b.log" and "S1*"
    // takes "S1/a".
    for (const auto& row : table) EXPECT_EQ(row.in, set.IsIn(row.name)) << row.name;
}

TEST(FXFileDeleteMatching, RemovesTheNamedFileOrPatternOnly) {
    idxtest::TempDir dir;
    for (const char* n : {"a.xml", "b.xml", "c.txt"}) idxtest::writeFile(dir.file(n), "x");
    int removed = 0;
    ASSERT_FALSE(FXFile::DeleteMatchingFiles(dir.file("a.xml"), 0, &removed).IsError());
    EXPECT_EQ(1, removed);
    ASSERT_FALSE(FXFile::DeleteMatchingFiles(dir.file("*.xml"), 0, &removed).IsError());
    // Only b.xml was left to match, and the count is of this call alone: added to the earlier one
    // it would be 2.
    EXPECT_EQ(1, removed);
    EXPECT_TRUE(FXPath::DoesPathExist(dir.file("c.txt")));
}
