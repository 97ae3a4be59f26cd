// Fixtures shared by the tests: temporary folders and forked children.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace idxtest {

// A fresh folder under the build's temporary area, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    // Under a given folder, e.g. a memory-backed one where syncs cost nothing.
    explicit TempDir(const std::string& under);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path()/name
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs body in a forked child and returns its exit status (the body's result), or -1 when
// the child died by a signal. Lets a test own process-wide state (first live object, ...).
int runInChild(const std::function<int()>& body);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// The names in a folder ("." and ".." left out), sorted; empty when it cannot be read.
std::vector<std::string> listFolder(const std::string& path);

} // namespace idxtest
