// The recorded editor dialogue typed into idxshell in a real terminal (a tmux pane of a private
// tmux server): each line is typed once the editor has printed everything before it; the pane's
// whole screen history before the last answer must read as the transcript does up to there,
// and the transcript must be the recorded one. Skipped without tmux.
#include "base/RyProcess.h"
#include "editor/Dialogue.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using idxtest::Dialogue;
using idxtest::readFile;
using idxtest::TempDir;
using idxtest::writeFile;

namespace {

const int commandTimeoutMs = 10000;

std::string findInPath(const char* program) {
    const char* path = getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::string candidate = folder + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// idxshell sits in the build's tools folder, beside this program's tests folder.
std::string idxshellPath() {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "";
    std::string folder(self, static_cast<size_t>(length));
    folder = folder.substr(0, folder.rfind('/'));
    return folder.substr(0, folder.rfind('/')) + "/tools/idxshell";
}

// A tmux server of the test's own, on a socket in the test's folder; ended with the object.
class TmuxServer {
public:
    TmuxServer(std::string tmux, std::string socket) : tmux(std::move(tmux)), socket(std::move(socket)) {}
    ~TmuxServer() { run({"kill-server"}); }

    // Runs one tmux command (or several joined by ";"); true when it ended with status 0.
    bool run(const std::vector<std::string>& command, std::string* failure = nullptr) {
        std::vector<std::string> args = {"tmux", "-S", socket};
        args.insert(args.end(), command.begin(), command.end());
        RyProcess process;
        std::string error;
        if (!process.StartProcess(tmux.c_str(), args, &error, 0)) {
            if (failure) *failure = error;
            return false;
        }
        int code = -1;
        if (!process.WaitForProcessToEnd(&code, &error, commandTimeoutMs)) {
            kill(process.GetChildPid(), SIGKILL);
            process.WaitForProcessToEnd(&code, nullptr, commandTimeoutMs);
            if (failure) *failure = error;
            return false;
        }
        if (code != 0 && failure) *failure = "tmux " + command.front() + " ended with status " + std::to_string(code);
        return code == 0;
    }

private:
    std::string tmux;
    std::string socket;
};

// Waits until the file holds at least `size` bytes: woken by changes in its folder.
bool waitForFileSize(const std::string& folder, const std::string& path, size_t size) {
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(commandTimeoutMs);
    bool reached = false;
    for (;;) {
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && static_cast<size_t>(info.st_size) >= size) {
            reached = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd event = {watch, POLLIN, 0};
        poll(&event, 1, static_cast<int>(left.count()));
        char drain[4096];
        while (read(watch, drain, sizeof drain) > 0) {
        }
    }
    close(watch);
    return reached;
}

// The text as a terminal shows it: lines without trailing blanks, no blank lines at the end.
std::string asScreen(const std::string& text) {
    std::stringstream lines(text);
    std::string screen;
    for (std::string line; std::getline(lines, line);) {
        line.erase(line.find_last_not_of(' ') + 1);
        screen += line + "\n";
    }
    while (screen.size() >= 2 && screen.compare(screen.size() - 2, 2, "\n\n") == 0) screen.pop_back();
    return screen;
}

} // namespace

TEST(TerminalDialogue, IdxshellInATmuxPane) {
    std::string tmux = findInPath("tmux");
    if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";
    std::string idxshell = idxshellPath();
    ASSERT_EQ(0, access(idxshell.c_str(), X_OK)) << idxshell;

    TempDir dir;
    Dialogue dialogue = Dialogue::load(IDX_SOURCE_DIR "/tests/editor/catalog_dialogue.txt", dir.file("catalog"));
    ASSERT_FALSE(dialogue.lines.empty());
    writeFile(dir.file("tmux.conf"), "set -g history-limit 20000\n");
    TmuxServer server(tmux, dir.file("tmux.socket"));
    std::string failure;
    ASSERT_TRUE(server.run({"-f", dir.file("tmux.conf"), "new-session", "-d", "-s", "editor", "-x", "250", "-y", "50",
                            idxshell, "-t", dir.path(), dir.path(), "catalog"},
                           &failure))
        << failure;

    std::string transcript = dir.file("SHELL.LOG");
    std::string screen = dir.file("screen.txt");
    for (size_t i = 0; i < dialogue.lines.size(); ++i) {
        ASSERT_TRUE(waitForFileSize(dir.path(), transcript, dialogue.printedBefore[i]))
            << "no prompt for line " << i + 1 << " (" << dialogue.lines[i] << ")";
        if (i + 1 == dialogue.lines.size()) {
            // The screen before the last answer: once that is typed the editor ends, and its
            // pane with it.
            ASSERT_TRUE(server.run({"capture-pane", "-t", "editor", "-S", "-", "-E", "-", "-b", "screen", ";",
                                    "save-buffer", "-b", "screen", screen},
                                   &failure))
                << failure;
        }
        std::vector<std::string> keys = {"send-keys", "-t", "editor", "-l", "--", dialogue.lines[i], ";"};
        if (dialogue.lines[i].empty()) keys.clear();
        keys.insert(keys.end(), {"send-keys", "-t", "editor", "Enter"});
        ASSERT_TRUE(server.run(keys, &failure)) << failure;
    }
    ASSERT_TRUE(waitForFileSize(dir.path(), transcript, dialogue.transcript.size()));
    EXPECT_EQ(dialogue.transcript, readFile(transcript));
    EXPECT_EQ(asScreen(dialogue.transcript.substr(0, dialogue.printedBefore.back())), asScreen(readFile(screen)));
}
