// A directory walk pruned by the matcher: a folder is opened only when the pattern can still
// match below it and does not name the next component literally (then that one name is looked
// up). The walk finds exactly what matching every path of the tree finds.
#include "pnmatch.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

class PrunedWalk {
public:
    PrunedWalk(const std::string& root, const char* pattern) : root_(root) {
        EXPECT_EQ(0, matcher_.initialize(pattern, true, false));
    }

    void run() {
        matcher_.match("/");
        descend("");
    }

    std::set<std::string> found, opened;

private:
    // The matcher has just tested the folder's path; go on below it as the answer allows.
    void descend(const std::string& folder) {
        char next[1100];
        int kind = matcher_.getNextBasename(next);
        if (kind == 2 && !matcher_.isMatchEverything()) {
            visit(folder + "/" + next);
            return;
        }
        std::string where = folder.empty() ? "/" : folder;
        opened.insert(where);
        DIR* dir = opendir((root_ + where).c_str());
        ASSERT_NE(nullptr, dir) << where;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") visit(folder + "/" + name);
        }
        closedir(dir);
    }

    void visit(const std::string& path) {
        struct stat st;
        if (stat((root_ + path).c_str(), &st) != 0) return; // a looked-up name that is not there
        if (matcher_.match(path.c_str())) found.insert(path);
        if (S_ISDIR(st.st_mode) && (matcher_.nextBasenameExists() || matcher_.isMatchEverything())) descend(path);
    }

    std::string root_;
    TPathMatch matcher_;
};

class DirectoryWalk : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* file : {"a/b/x.txt", "a/b/y.txt", "a/b/z.c", "a/b/sub/w.txt", "a/b/sub/x.txt", "a/c/x.txt",
                                 "a/bb/x.txt", "a/b.txt", "z/b/x.txt", "z/q/x.txt"}) {
            fs::path p = fs::path(tmp.path()) / file;
            fs::create_directories(p.parent_path());
            idxtest::writeFile(p.string(), "x");
        }
    }

    // Every path of the tree that the pattern matches.
    std::set<std::string> everyMatch(const char* pattern) {
        TPathMatch matcher;
        EXPECT_EQ(0, matcher.initialize(pattern, true, false));
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
            std::string path = "/" + fs::relative(e.path(), tmp.path()).generic_string();
            if (matcher.match(path.c_str())) out.insert(path);
        }
        return out;
    }

    idxtest::TempDir tmp;
};

TEST_F(DirectoryWalk, LiteralComponentsAreLookedUpNotListed) {
    PrunedWalk walk(tmp.path(), "/a/b/*.txt");
    walk.run();
    EXPECT_EQ((std::set<std::string>{"/a/b/x.txt", "/a/b/y.txt"}), walk.found);
    EXPECT_EQ(everyMatch("/a/b/*.txt"), walk.found);
    EXPECT_EQ((std::set<std::string>{"/a/b"}), walk.opened) << "the root and /a are passed by name";
}

TEST_F(DirectoryWalk, WildcardComponentsOpenOnlyTheirFolder) {
    PrunedWalk walk(tmp.path(), "/*/b/x.txt");
    walk.run();
    EXPECT_EQ((std::set<std::string>{"/a/b/x.txt", "/z/b/x.txt"}), walk.found);
    EXPECT_EQ(everyMatch("/*/b/x.txt"), walk.found);
    EXPECT_EQ((std::set<std::string>{"/"}), walk.opened);
}

TEST_F(DirectoryWalk, RecursivePatternOpensItsSubtreeOnly) {
    PrunedWalk walk(tmp.path(), "/a/**/x.txt");
    walk.run();
    EXPECT_EQ(everyMatch("/a/**/x.txt"), walk.found);
    EXPECT_EQ(4u, walk.found.size());
    EXPECT_EQ((std::set<std::string>{"/a", "/a/b", "/a/b/sub", "/a/bb", "/a/c"}), walk.opened);
}

TEST_F(DirectoryWalk, EverythingBelowAFolder) {
    PrunedWalk walk(tmp.path(), "/z/**");
    walk.run();
    EXPECT_EQ(everyMatch("/z/**"), walk.found);
    EXPECT_EQ((std::set<std::string>{"/z/b", "/z/b/x.txt", "/z/q", "/z/q/x.txt"}), walk.found);
    EXPECT_EQ((std::set<std::string>{"/z", "/z/b", "/z/q"}), walk.opened);
}

} // namespace
