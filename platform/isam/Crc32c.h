// CRC-32C (Castagnoli) of a byte range: the checksum of the engine's pages and records.
// Uses the processor's CRC instruction when it has one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isam {

// Extends `crc` (0 to start) over `n` bytes.
uint32_t crc32c(const void* data, size_t n, uint32_t crc = 0);

} // namespace isam
