/*
 * Hands both functions to the cache client's SeamHook, so the maker installed last is the one that
 * makes clients.
 */
#include "Indexing/Metadata/seams/RemoteFileCacheClientSeam.h"

namespace mdseam {

RemoteFileCacheClientMaker SetRemoteFileCacheClientMaker(RemoteFileCacheClientMaker next) {
    return SeamHook<RyRemoteFileCacheClient>::install(std::move(next));
}

std::unique_ptr<RyRemoteFileCacheClient> NewRemoteFileCacheClient() {
    return SeamHook<RyRemoteFileCacheClient>::make();
}

} // namespace mdseam
