// The disk use of an index cache: TCacheGuidHelper::getIndexCacheDiskUsage over a synthetic
// tree of 200,000 small files (200 folders of 1,000, two levels), beside `du -sb` on the same
// tree in the same run (started with an argument vector, its output discarded). Both see a
// warm cache: the tree was just written.
//
// Reported: ratio of the time per walk (ours / du); the aim is 1 or below.
#include "support/RatioMain.h"

#include "site/IndexCacheGuid.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 1000;

// Never destroyed: the exit handler that removes the tree still reads its name.
const std::string& tree() {
    static const std::string* root = [] {
        char pattern[] = "/tmp/bench_cache_usage.XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        std::string base = pattern;
        std::string payload(64, 'x');
        for (int d = 0; d < kFolders; ++d) {
            std::string folder = base + "/" + std::to_string(d % 20) + "/" + std::to_string(d);
            std::filesystem::create_directories(folder);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                std::string file = folder + "/f" + std::to_string(f);
                int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0 || ::write(fd, payload.data(), f % 64) < 0) std::abort();
                ::close(fd);
            }
        }
        std::atexit([] { std::filesystem::remove_all(tree()); });
        return new std::string(base);
    }();
    return *root;
}

void BM_Ours(benchmark::State& state) {
    const std::string& root = tree();
    for (auto _ : state) {
        I2::Utils::TIndexCacheStats stats;
        if (I2::Utils::TCacheGuidHelper::getIndexCacheDiskUsage(root, stats).IsError()) state.SkipWithError("walk");
        benchmark::DoNotOptimize(stats.getTotalSize());
    }
    state.counters["files"] = kFolders * kFilesPerFolder;
}

void BM_Du(benchmark::State& state) {
    const std::string& root = tree();
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::string path = root;
        char* argv[] = {const_cast<char*>("du"), const_cast<char*>("-sb"), &path[0], nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "du", &actions, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("du failed");
        posix_spawn_file_actions_destroy(&actions);
    }
}

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Du)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    return idxbench::runWithRatios(argc, argv, {{"cache usage walk / du -sb", "BM_Ours/iterations:5",
                                                  "BM_Du/iterations:5"}});
}
