/*
 * Keeps one process-wide table of handlers keyed by request tag and runs the one that matches a
 * request. Registration and look-up share one mutex, which is held only while the table is read or
 * changed.
 */
#include "site/App_ExecuteSP.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;
    std::map<uint32_t, App_ExecuteSP::Handler> handlers;
};

Registry& registry() {
    static Registry* r = new Registry;   // outlives handlers run during exit
    return *r;
}

} // namespace

void App_ExecuteSP::registerHandler(uint32_t requestTag, Handler handler) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (handler) r.handlers[requestTag] = std::move(handler);
    else r.handlers.erase(requestTag);
}

int App_ExecuteSP::executeStoredProcedure(uint32_t requestTag, const std::string& inXml, std::string& outXml, void*) {
    // A copy, so that replacing or removing the tag's handler during the call cannot destroy the
    // one that is running.
    Handler handler;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.handlers.find(requestTag);
        if (it != r.handlers.end()) handler = it->second;
    }
    outXml.clear();
    if (!handler) {
        char text[80];
        std::snprintf(text, sizeof text, "no stored procedure for request %08X", requestTag);
        outXml = text;
        return -1;
    }
    // The handler runs outside the lock: it may register others or run a nested procedure.
    return handler(inXml, outXml);
}
