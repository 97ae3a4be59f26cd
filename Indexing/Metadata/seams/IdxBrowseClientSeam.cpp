/*
 * Routes installing and making browse sessions through one shared SeamHook, so both functions use
 * the same maker.
 */
#include "Indexing/Metadata/seams/IdxBrowseClientSeam.h"

namespace mdseam {

IdxBrowseClientMaker SetIdxBrowseClientMaker(IdxBrowseClientMaker next) { return SeamHook<IdxBrowseClient>::install(std::move(next)); }

std::unique_ptr<IdxBrowseClient> NewIdxBrowseClient() { return SeamHook<IdxBrowseClient>::make(); }

} // namespace mdseam
