// Memory of the engine's page and block buffers, handed out in 2 MiB slabs and kept for reuse
// when given back. Opening and closing files then touches fresh memory only up to the most
// the process ever held at once, as a fixed set of instance buffers would. The instance bounds
// what the caches of all its files hold together: past the bound a cache reuses its own
// buffers instead of growing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isam {

class SlabPool {
public:
    static constexpr size_t kSlabBytes = size_t(2) << 20;

    // The most bytes the caches may hold together (0: no bound).
    static void setLimit(size_t bytes);
    // A slab; null when the caches hold the bound already, unless `force` (a cache that must
    // have one more buffer to go on). Throws std::bad_alloc when no memory is left.
    static uint8_t* take(bool force = false);
    static void give(uint8_t* slab);
    // Hands the slabs kept for reuse back to the system (when the instance ends).
    static void releaseSpare();
};

} // namespace isam
