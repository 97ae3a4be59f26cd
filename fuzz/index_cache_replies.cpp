// Fuzz target of the index-cache client's reply decoders. The first byte picks the request
// (is-in-cache, pull, archive-file information, delete, restart strings, page-cache time),
// the second the media server's protocol version; the rest is what the media server sends,
// frame by frame, over one end of a socket pair that the client takes as its session. A pull
// writes into an empty folder inside a sentinel folder: nothing may appear beside it.
#include "daverudifc/RemoteIndexCache.h"
#include "log/RyLogBackend.h"
#include "net/OfferedSessionEnds.h"
#include "ScratchFolder.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kHost = "fuzzsn";
constexpr uint32_t kVersions[] = {12, 13, 14, 0x1001, 0x1002};

const std::string& sentinel() { return fuzzscratch::folder("fuzz_index_cache_replies"); }

void writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) std::abort();
        data += n;
        size -= size_t(n);
    }
}

void ask(RemoteIndexCache& cache, int request, const std::string& target) {
    const std::list<std::string> paths = {"/data/a.txt", "/data/b.txt"};
    switch (request) {
    case 0:
        cache.check(1, 2, 3, 4);
        break;
    case 1: {
        unsigned long status = 0;
        cache.pull(target.c_str(), 1, 2, 3, 4, 5, 0, &paths, &status);
        break;
    }
    case 2: {
        std::list<_IndexArchFileInfo> results;
        cache.fetchIndexInfo(1, 2, 3, 4, 5, paths, 0, 0, results);
        break;
    }
    case 3:
        cache.deleteIndexInfo(1, 2, 3, 4, 5, paths, 0, 0);
        break;
    case 4: {
        std::list<std::string> out;
        cache.getRestartStrings(1, 2, 3, 0, 0, 5, {"restart"}, out);
        break;
    }
    default:
        cache.GetPageCacheLastImageTime(PageCacheDirDomain(1), 2, 3);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        rylog::setLevel(-1);
        return true;
    }();
    (void)quiet;
    // The whole stream must fit the socket's buffer: it is written before the client reads.
    if (size < 2 || size > 100000) return 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
    int fd = ends[1];
    int sndbuf = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    writeAll(fd, data + 2, size - 2);
    ::shutdown(fd, SHUT_WR);   // after the stream the client reads an end, never a wait
    rynet::offerSessionEnd(kHost, ends[0], kVersions[data[1] % 5]);

    // One target folder for every input, emptied only when a pull wrote into it.
    static const std::string target = [] {
        std::string t = sentinel() + "/target";
        fs::create_directory(t);
        return t;
    }();
    {
        RemoteIndexCache cache(kHost, data[0] & 0x80, 1, "fuzzclient", TCacheTape);
        ask(cache, (data[0] & 0x7F) % 6, target);
    }
    rynet::withdrawSessionEnd(kHost);
    ::close(fd);
    for (const auto& entry : fs::directory_iterator(sentinel()))
        if (entry.path().filename() != "target") std::abort();   // a pull wrote outside its folder
    if (!fs::is_empty(target)) {
        fs::remove_all(target);
        fs::create_directory(target);
    }
    return 0;
}
