#include "log/EvCatalog.h"

#include "log/RyLogBackend.h"

#include <mutex>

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

std::string rylog::argumentText(const std::pair<int, std::string>& argument) {
    if (argument.first != 5 || argument.second.size() != 4) return argument.second;
    const auto* b = reinterpret_cast<const unsigned char*>(argument.second.data());
    uint32_t bits = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return std::to_string(static_cast<int32_t>(bits));
}

namespace {

std::mutex& majorMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::vector<rylog::MajorEvent>& majorList() {
    static auto* list = new std::vector<rylog::MajorEvent>;
    return *list;
}

} // namespace

void rylog::recordMajorEvent(const MajorEvent& event) {
    std::string text = "MAJOR EVENT: " + formatCatalogText(event.messageId, event.arguments);
    rylog::writeText(*rylog::defaultProgram(), 1, event.jobId, "EvEvent", text.c_str());
    std::lock_guard<std::mutex> lock(majorMutex());
    majorList().push_back(event);
}

std::vector<rylog::MajorEvent> rylog::majorEvents() {
    std::lock_guard<std::mutex> lock(majorMutex());
    return majorList();
}

void rylog::clearMajorEvents() {
    std::lock_guard<std::mutex> lock(majorMutex());
    majorList().clear();
}
