// Memory of the engine's page and block buffers, handed out in 2 MiB slabs and kept for reuse
// when given back. Opening and closing files then touches fresh memory only up to the most
// the process ever held at once, as a fixed set of instance buffers would.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isam {

class SlabPool {
public:
    static constexpr size_t kSlabBytes = size_t(2) << 20;

    // A slab (throws std::bad_alloc when no memory is left).
    static uint8_t* take();
    static void give(uint8_t* slab);
};

} // namespace isam
