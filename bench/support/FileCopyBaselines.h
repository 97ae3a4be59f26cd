// The two baselines of the file-transfer benchmarks: raw loopback TCP received into files, and
// `cp` of the same files.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace idxbench {

// Accepts one connection on `listener`, writes `count` files of `bytes` each as
// <dir>/raw<N><extension>, then sends a one-byte acknowledgement.
inline void receiveFilesThenAck(int listener, const std::string& dir, int count, size_t bytes,
                                const char* extension) {
    int peer = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    for (int f = 0; f < count; ++f) {
        std::string out = dir + "/raw" + std::to_string(f) + extension;
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (size_t got = 0; got < bytes;) {
            ssize_t n = ::recv(peer, buf.data(), std::min(buf.size(), bytes - got), 0);
            if (n <= 0 || ::write(fd, buf.data(), size_t(n)) != n) break;
            got += size_t(n);
        }
        ::close(fd);
    }
    ::send(peer, "k", 1, 0);
    ::close(peer);
}

// Runs `cp files... target` and waits for it; false when cp cannot be started.
inline bool copyWithCp(const std::vector<std::string>& files, const std::string& target) {
    std::vector<char*> argv = {const_cast<char*>("cp")};
    for (const std::string& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(const_cast<char*>(target.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return true;
}

// The `cp` baseline as a benchmark body: copies `files` into <dir>/cp each iteration, timed by hand.
inline void timeCpOfFiles(benchmark::State& state, const std::vector<std::string>& files, const std::string& dir,
                          int64_t totalBytes) {
    const std::string target = dir + "/cp";
    std::filesystem::create_directories(target);
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        if (!copyWithCp(files, target)) return state.SkipWithError("no cp");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * totalBytes);
}

} // namespace idxbench
