/*
 * Writes a seeded folder tree to disk and later alters it in place. One Builder makes a tree: the
 * special corners first, then filler folders until the wanted number of entries is reached, then
 * hard links to some of the filler files. Sizes, times and many of the names come from one
 * generator, so the order of its draws is part of the result. The change step walks the finished
 * tree, picks its candidates by path and reports what it rewrote, removed and added. Both halves
 * find the removals folder by the same two constants.
 */
#include "sim/agent/AwkwardTree.h"

#include "sim/agent/TreeWalker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// The earliest modification time the tree uses: 2001-09-09.
constexpr time_t kEpoch = 1000000000;
const char* const kRemovalsFolder = "removals, \"quoted\" \xff";
const char* const kGoneFolder = "gone 'whole'\t";

// Takes the reason from errno as it stands on entry. It does not return, and callers rely on the
// throw to stop.
void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + printable(path) + ": " + std::strerror(errno));
}

// An existing folder is an error too, so a tree cannot be built twice in one root. Parents must be
// made first.
void makeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0) fail("mkdir", path);
}

// Sets access and modification time alike. For a folder it has to come after its last entry is
// made, since each new entry moves the folder's own time.
void setTime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat", path);
}

// Creates the file or overwrites it in place; the change step relies on the latter. The bytes
// repeat a to z, so 27 bytes end in a second 'a'. The time is set last because writing would move
// it.
void writeFile(const std::string& path, size_t size, time_t when) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0) fail("open", path);
    std::string data(size, 'x');
    for (size_t i = 0; i < size; ++i) data[i] = char('a' + i % 26);
    bool ok = size == 0 || ::write(fd, data.data(), size) == ssize_t(size);
    close(fd);
    if (!ok) fail("write", path);
    setTime(path, when);
}

void makeLink(const std::string& target, const std::string& path) {
    if (symlink(target.c_str(), path.c_str()) != 0) fail("symlink", path);
}

// Serves for one build. Adding, dropping or moving a draw from random_ changes everything drawn
// after it for the same seed.
class Builder {
public:
    Builder(const std::string& root, const AwkwardTreeShape& shape) : root_(root), shape_(shape), random_(shape.seed) {}

    void build() {
        makeFolder(root_);
        deepChain();
        removals();
        longPath();
        links();
        // The rest: folders of awkward names holding files of awkward names, two levels.
        const auto& names = awkwardNames();
        size_t folder = 0;
        // The corners above are made whole even when they alone exceed the wanted entries; only
        // this filler stops at the limit.
        while (made_ < shape_.entries) {
            // The running number keeps folders apart once the names repeat: with 29 names, folder
            // 0 is "plain0" and folder 29 is "plain29".
            std::string top = root_ + "/" + names[folder % names.size()] + std::to_string(folder);
            ++folder;
            makeFolder(top);
            ++made_;
            filesIn(top, 20 + random_() % 60);
            for (int sub = 0; sub < 3 && made_ < shape_.entries; ++sub) {
                std::string inner = top + "/" + names[random_() % names.size()] + "-" + std::to_string(sub);
                makeFolder(inner);
                ++made_;
                filesIn(inner, 10 + random_() % 40);
                setTime(inner, time());
            }
            setTime(top, time());
        }
        // Hard links: a further name for some files, in another folder.
        std::string hard = root_ + "/hard links, \"second names\"";
        makeFolder(hard);
        for (size_t i = 0; i < firstFiles_.size(); ++i) {
            // The index in front keeps two files of the same name from colliding here.
            std::string second = hard + "/" + std::to_string(i) + " " + nameOf(firstFiles_[i]);
            if (link(firstFiles_[i].c_str(), second.c_str()) != 0) fail("link", second);
        }
        setTime(hard, time());
        setTime(root_, time());
    }

private:
    // Stays below kEpoch + 600000000, so the change step's times, from kEpoch + 700000000 on, are
    // newer than any drawn here.
    time_t time() { return kEpoch + time_t(random_() % 600000000); }

    void filesIn(const std::string& folder, size_t count) {
        const auto& names = awkwardNames();
        for (size_t i = 0; i < count && made_ < shape_.entries; ++i) {
            // The index at the end makes the name unique in its folder, whichever awkward name is
            // drawn.
            std::string path = folder + "/" + names[(i * 7 + random_()) % names.size()] + "." + std::to_string(i);
            // About one file in five is empty at once; the others draw a size up to 4095.
            size_t size = random_() % 5 == 0 ? 0 : random_() % 4096;
            writeFile(path, size, time());
            ++made_;
            if (firstFiles_.size() < 25 && random_() % 50 == 0) firstFiles_.push_back(path);
        }
    }

    void deepChain() {
        std::string path = root_ + "/deep";
        makeFolder(path);
        // Starts at 1 because "deep" itself is the first folder: a deepest of 48 gives 47 numbered
        // levels below it.
        for (int level = 1; level < shape_.deepest; ++level) {
            path += "/" + std::to_string(level);
            makeFolder(path);
            writeFile(path + "/at level " + std::to_string(level), size_t(level), time());
            made_ += 2;
        }
    }

    // Folders of long names until the path is as long as the shape allows, a file at the end.
    void longPath() {
        std::string path = root_ + "/long";
        makeFolder(path);
        ++made_;
        std::string part(200, 'L');
        // Each round adds 201 bytes and goes on only if at least two remain for a slash and a file
        // name. With root "/tmp/t" and a limit of 1000, the path grows from 11 to 815 in four
        // rounds, leaving room for a name of 184 bytes: 815 + 1 + 184 = 1000. The root must leave
        // space for "/long" and a name within the limit, as the sizes are unsigned.
        for (int i = 0; path.size() + 1 + part.size() + 2 < shape_.longestPath; ++i) {
            part[0] = char('a' + i);
            path += "/" + part;
            makeFolder(path);
            ++made_;
        }
        size_t room = shape_.longestPath - path.size() - 1;
        writeFile(path + "/" + std::string(std::min<size_t>(room, 255), 'f'), 17, time());
        ++made_;
    }

    // The folder whose entries the change step removes: awkward names but no newline, since the
    // directory-change lines that tell an index of removals are newline-separated.
    void removals() {
        const std::string folder = root_ + "/" + kRemovalsFolder;
        makeFolder(folder);
        const std::string gone = folder + "/" + kGoneFolder;
        makeFolder(gone);
        made_ += 2;
        for (const std::string& n : awkwardNames()) {
            if (n.find('\n') != std::string::npos) continue;
            writeFile(folder + "/" + n + ".r", n.size(), time());
            writeFile(gone + "/" + n, 1, time());
            made_ += 2;
        }
        setTime(gone, time());
        setTime(folder, time());
    }

    void links() {
        std::string folder = root_ + "/links";
        makeFolder(folder);
        makeFolder(folder + "/real folder");
        writeFile(folder + "/real folder/file", 5, time());
        writeFile(folder + "/target \"quoted\"\n", 3, time());
        // Targets are stored as text and need not exist. "absolute" is so only when root is an
        // absolute path, and "up" leads somewhere only when the deep chain has a level 1.
        const std::pair<std::string, std::string> kLinks[] = {
            {"relative", "real folder/file"},
            {"to a folder", "real folder"},
            {"absolute", folder + "/real folder/file"},
            {"dangling", "nowhere/at all"},
            {"awkward target", "target \"quoted\"\n"},
            {"non-UTF-8 target", "\xff\xfe,\\\t"},
            {"up", "../deep/1"},
            {"self", "self"},
        };
        for (const auto& l : kLinks) makeLink(l.second, folder + "/" + l.first);
        // The 4 are "links", "real folder" and the two files.
        made_ += 4 + sizeof kLinks / sizeof kLinks[0];
        setTime(folder, time());
    }

    const std::string root_;
    const AwkwardTreeShape shape_;
    std::mt19937 random_;
    size_t made_ = 0;
    std::vector<std::string> firstFiles_;
};

} // namespace

// Order and number matter, since names are picked by index modulo the size: a new one changes the
// tree of every seed. Keep names well under 255 bytes, because callers add prefixes and suffixes.
const std::vector<std::string>& awkwardNames() {
    static const std::vector<std::string> names = {
        "plain",
        "with blank",
        " leading blank",
        "trailing blank ",
        "double \"quote\"",
        "single 'quote'",
        "comma,separated",
        "back\\slash",
        "tab\tinside",
        "new\nline",
        "\nstarts with newline",
        "carriage\rreturn",
        "control\x01\x1f",
        "latin-1 caf\xe9",
        "broken utf-8 \xc3\x28",
        "lone \xff\xfe bytes",
        "utf-8 \xc3\xa9t\xc3\xa9 \xe2\x82\xac",
        "<xml> &amp; ]]>",
        "percent %s %n",
        "semi;colon|pipe",
        "star*question?",
        "[brackets]{braces}",
        "-dash",
        ".hidden",
        "..dots",
        "~tilde",
        "=equals",
        "#hash",
        std::string(200, 'n'),
    };
    return names;
}

void makeAwkwardTree(const std::string& root, const AwkwardTreeShape& shape) { Builder(root, shape).build(); }

// Works once per tree: a second run would fail on making the new folder, which exists by then.
TreeChanges changeAwkwardTree(const std::string& root, size_t count, size_t removals, unsigned seed) {
    std::mt19937 random(seed);
    WalkResult walked = walkTree(root);
    if (!walked.error.empty()) throw std::runtime_error(walked.error);
    const std::string removalsFolder = root + "/" + kRemovalsFolder;
    std::vector<std::string> files, removable, folders;
    for (const WalkedEntry& e : walked.entries) {
        // Files of the removals folder are kept out so that no path is reported as both changed
        // and removed. The searches here and below cover the whole path, so root itself must not
        // contain pieces such as "/links" or "/deep".
        if (e.type == EntryType::File && e.hardLinkOf.empty() && e.path.find("/hard links") == std::string::npos &&
            e.path.compare(0, removalsFolder.size(), removalsFolder) != 0)
            files.push_back(e.path);
        if (e.type == EntryType::File && parentOf(e.path) == removalsFolder) removable.push_back(e.path);
        if (e.type == EntryType::Folder && e.depth == 1 && e.path != removalsFolder && e.path.find("/deep") == std::string::npos &&
            e.path.find("/long") == std::string::npos && e.path.find("/links") == std::string::npos &&
            e.path.find("/hard links") == std::string::npos)
            folders.push_back(e.path);
    }
    std::shuffle(files.begin(), files.end(), random);
    TreeChanges changes;
    const time_t later = kEpoch + 700000000;
    for (size_t i = 0; i < count && i < files.size(); ++i) {
        // At 5000 to 5999 bytes the file is larger than any filler file, so both its size and its
        // time differ from before.
        writeFile(files[i], 5000 + random() % 1000, later + time_t(i));
        changes.changed.push_back(files[i]);
    }
    // Removed: files of the removals folder, and its inner folder with all in it.
    for (size_t i = 0; i < removals && i < removable.size(); ++i) {
        if (unlink(removable[i].c_str()) != 0) fail("unlink", removable[i]);
        changes.removed.push_back(removable[i]);
    }
    if (removals > 0) {
        const std::string gone = removalsFolder + "/" + kGoneFolder;
        // The folder must be empty before rmdir. It holds only files, so unlink is enough; they
        // are reported through the folder's path alone.
        for (const WalkedEntry& e : walked.entries)
            if (parentOf(e.path) == gone && unlink(e.path.c_str()) != 0) fail("unlink", e.path);
        if (rmdir(gone.c_str()) != 0) fail("rmdir", gone);
        changes.removed.push_back(gone + "/");
    }
    // Added: files among the others, and a new folder of awkward names.
    const auto& names = awkwardNames();
    // One file per top-level filler folder, so there may be fewer than `count`. No awkward name
    // starts with "added ", so nothing existing is overwritten.
    for (size_t i = 0; i < folders.size() && i < count; ++i) {
        std::string path = folders[i] + "/added " + names[i % names.size()];
        writeFile(path, random() % 2048, later);
        changes.added.push_back(path);
    }
    std::string fresh = root + "/added folder \"new\"\n";
    makeFolder(fresh);
    changes.added.push_back(fresh);
    // Made whatever `count` is, even 0. Sizes follow the index, so the first file is empty.
    for (size_t i = 0; i < names.size(); ++i) {
        std::string path = fresh + "/" + names[i];
        writeFile(path, i, later);
        changes.added.push_back(path);
    }
    return changes;
}

} // namespace sim
