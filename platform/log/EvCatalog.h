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
// bytes) in decimal.
std::string argumentText(const std::pair<int, std::string>& argument);

// A major event raised by a channel (EvEvent::raiseMajorEvent).
struct MajorEvent {
    uint32_t messageId = 0;
    long long jobId = 0;
    std::vector<std::pair<int, std::string>> arguments;
};
// Logs the event's catalogue text and keeps the event for tests.
void recordMajorEvent(const MajorEvent& event);
// The events raised so far in the process; clearMajorEvents forgets them.
std::vector<MajorEvent> majorEvents();
void clearMajorEvents();

} // namespace rylog
