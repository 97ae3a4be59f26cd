// The product's message catalogue as far as the library raises event messages: a text per
// message id, with %s where an argument goes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rylog {

// The catalogue text of an id, or null when the catalogue has none.
const char* catalogText(uint32_t messageId);

// The text of an id with the arguments in place of its %s markers, in order; a marker without
// an argument becomes empty and extra arguments are left out. An id without a text gives
// "Event message 0xXXXXXXXX" and the arguments. Arguments are never read as formats.
std::string formatCatalogText(uint32_t messageId, const std::vector<std::pair<int, std::string>>& arguments);

// One argument as text: a text as it is, a 32-bit integer (type 5, four little-endian
// bytes) or a 64-bit number (type 10, eight little-endian bytes) in decimal.
std::string argumentText(const std::pair<int, std::string>& argument);
// The unsigned number of up to eight little-endian bytes.
uint64_t littleEndianNumber(const std::string& bytes);

} // namespace rylog
