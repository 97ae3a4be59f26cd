/*
 * Turns an event id and its typed arguments into readable text. formatCatalogText looks the id up
 * with catalogText and walks the text it finds, filling each %s with what argumentText makes of
 * the next argument. argumentText decodes integer arguments through littleEndianNumber. No state
 * is kept between calls.
 */
#include "log/EvCatalog.h"

#include "log/RyLogBackend.h"


#include <cstdio>

namespace {

struct Entry {
    uint32_t id;
    const char* text;
};

// The browse client's events; %s is the media server's name where one is given.
const Entry kCatalog[] = {
    {0x0E000082, "Failed to reach the indexing service on media server [%s]."},
    {0x0E0000ED, "The media server [%s] runs a version too old for this browse request."},
    {0x0E0000EF, "Failed to ask media server [%s] to start its indexing service."},
    {0x0E0000F0, "Media server [%s] could not start its indexing service."},
    {0x0E0000F1, "Received an unexpected message from media server [%s]."},
    {0x0E0000F2, "No browse response came from media server [%s] in time."},
    {0x0E0000F3, "Unable to connect to the central server to initialise the browse request."},
    {0x0E0000F4, "Failed to exchange the browse request with the central server."},
    {0x0E0000F5, "The central server's answer to the browse request could not be used."},
};

} // namespace

const char* rylog::catalogText(uint32_t messageId) {
    for (const Entry& e : kCatalog)
        if (e.id == messageId) return e.text;
    return nullptr;
}

std::string rylog::formatCatalogText(uint32_t messageId, const std::vector<std::pair<int, std::string>>& arguments) {
    const char* text = catalogText(messageId);
    std::string out;
    size_t next = 0;
    if (!text) {
        char head[40];
        std::snprintf(head, sizeof head, "Event message 0x%08X", static_cast<unsigned>(messageId));
        out = head;
        for (const auto& a : arguments) out += " [" + argumentText(a) + "]";
        return out;
    }
    for (const char* p = text; *p; ++p) {
        // Only the pair %s is a marker; another percent sign is copied as it stands. Argument text
        // goes straight to the output and is not scanned again, so a %s inside an argument stays
        // literal.
        if (p[0] == '%' && p[1] == 's') {
            if (next < arguments.size()) out += argumentText(arguments[next]);
            ++next;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

uint64_t rylog::littleEndianNumber(const std::string& bytes) {
    uint64_t value = 0;
    // Runs from the highest byte used down to the first: bytes 01 02 give 2, then 2 * 256 + 1 =
    // 513. Bytes past the eighth are ignored.
    for (size_t i = bytes.size() < 8 ? bytes.size() : 8; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

std::string rylog::argumentText(const std::pair<int, std::string>& argument) {
    // The size must match too, or the raw bytes are returned. FE FF FF FF reads as 4294967294,
    // which the signed cast makes -2.
    if (argument.first == 5 && argument.second.size() == 4)
        return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(littleEndianNumber(argument.second))));
    if (argument.first == 10 && argument.second.size() == 8) return std::to_string(littleEndianNumber(argument.second));
    return argument.second;
}
