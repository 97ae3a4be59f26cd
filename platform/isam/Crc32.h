// CRC-32C (Castagnoli) of byte ranges: the checksum of records and headers on disk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isam {

// Continues a checksum: pass the previous result as `crc` (0 to start).
uint32_t crc32c(const void* data, size_t length, uint32_t crc = 0);

} // namespace isam
