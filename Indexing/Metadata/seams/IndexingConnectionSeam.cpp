/*
 * Routes installing and making index connections through the hook for that type, separate from the
 * other clients' hooks.
 */
#include "Indexing/Metadata/seams/IndexingConnectionSeam.h"

namespace mdseam {

IndexingConnectionMaker SetIndexingConnectionMaker(IndexingConnectionMaker next) { return SeamHook<IndexingConnection>::install(std::move(next)); }

std::unique_ptr<IndexingConnection> NewIndexingConnection() { return SeamHook<IndexingConnection>::make(); }

} // namespace mdseam
