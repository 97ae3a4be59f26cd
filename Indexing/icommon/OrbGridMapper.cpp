/*
 * Translates between OrbGrid ids and numbers and remembers the answers for the whole process. The
 * first object constructed fills both maps from a registry string; later misses go to the database
 * through resolve, which stores each successful answer in the map for that direction. One shared
 * mutex guards both maps, while the process's own id sits in an atomic. A result of 0 from either
 * translation means that there is no match.
 */
#include "icommon/OrbGridMapper.h"

#include "config/RYPlatformInfo.h"
#include "site/RYOrbGrid.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

std::map<unsigned long, unsigned long> OrbGridMapper::idToNo;
std::map<unsigned long, unsigned long> OrbGridMapper::noToId;
std::atomic<unsigned long> OrbGridMapper::id{0};
std::shared_mutex OrbGridMapper::cs;
std::atomic<bool> OrbGridMapper::initialized{false};

namespace {

const char* const kSection = "__Cache";
const char* const kName = "sOrbGridIdNumMapping";

// Reads "%lu" from the text; a text that does not parse gives 0.
unsigned long readNumber(const std::string& text) {
    unsigned long value = 0;
    sscanf(text.c_str(), "%lu", &value);
    return value;
}

} // namespace

OrbGridMapper::OrbGridMapper() {
    setDebugPrefix("ORBGRIDMAPPER");
    if (initialized.load(std::memory_order_acquire)) return;

    std::unique_lock<std::shared_mutex> lock(cs);
    // Checked again under the lock, because another thread may have done the work while this one
    // waited. An object made during the seeding returns at once, but its lookups wait for the lock
    // held here.
    if (initialized.load(std::memory_order_relaxed)) return;
    // Set first: the value is read once per process whether or not the read succeeds.
    initialized.store(true, std::memory_order_release);
    const char* mapping = getRegistryString(kName, kSection);
    if (!mapping) return;
    debug(3, "Found 'orbgrid id-to-number mapping' information in registry at '%s\\%s'. Registry string: '%s'.",
          kSection, kName, mapping);
    seed(mapping);
}

// Called with the lock held exclusively.
void OrbGridMapper::seed(const char* mapping) {
    // "2:17;5:4294967295;9:40" maps 2 to 17 and 9 to 40 in both directions and skips 5.
    std::string rest = mapping;
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        if (colon == std::string::npos) break; // an id without a number ends the parse
        unsigned long gridId = readNumber(rest.substr(0, colon));
        rest.erase(0, colon + 1);
        size_t semicolon = rest.find(';');
        unsigned long number = readNumber(rest.substr(0, semicolon));
        rest.erase(0, semicolon == std::string::npos ? rest.size() : semicolon + 1);
        // Comparing the low 32 bits catches 4294967295 as well as "-1", which sscanf turns into
        // the largest unsigned long.
        if ((number & 0xFFFFFFFFul) == 0xFFFFFFFFul) continue;
        idToNo.emplace(gridId, number); // the first entry for a key wins
        // The maps are filled independently: "2:17;5:17" gives both ids the number 17, but 17
        // leads back to 2.
        noToId.emplace(number, gridId);
    }
}

bool OrbGridMapper::lookUp(const std::map<unsigned long, unsigned long>& map, unsigned long key,
                           unsigned long& value) {
    std::shared_lock<std::shared_mutex> lock(cs);
    auto it = map.find(key);
    if (it == map.end()) return false;
    value = it->second;
    return true;
}

void OrbGridMapper::insert(std::map<unsigned long, unsigned long>& map, unsigned long key, unsigned long value) {
    std::unique_lock<std::shared_mutex> lock(cs);
    // If another thread stored the key first, its entry stays.
    map.emplace(key, value);
}

unsigned long OrbGridMapper::getOrbGridId() {
    if (id.load() == 0) {
        // A race here only repeats the question to the platform.
        RYPI_Helmkeeper helmkeeper;
        helmkeeper.setFocus(RYPI_Focus::getFocus().c_str());
        unsigned long answer = helmkeeper.getOrbGridId();
        // The default is stored like a real answer, so the platform is not asked again after it.
        if (answer == 0) {
            debug(3, "getOrbGridId returned %lu, defaulting to 2.", answer);
            answer = 2;
        }
        id.store(answer);
    }
    unsigned long current = id.load();
    debug(3, "OrbGrid id = %lu", current);
    return current;
}

// The format strings in texts must match the arguments: cached and mapped take key and value,
// missing takes the key alone.
unsigned long OrbGridMapper::resolve(std::map<unsigned long, unsigned long>& cache, unsigned long key,
                                     const std::function<int(unsigned long&)>& askDatabase, const Texts& texts) {
    if (key == 0) return 0;
    unsigned long value = 0;
    if (lookUp(cache, key, value)) {
        debug(3, texts.cached, key, value);
        return value;
    }
    // The database is asked without holding the lock, so a slow query does not block other
    // lookups; two threads may ask for the same key. A failure is not remembered, so the next call
    // asks again.
    if (askDatabase(value) != 0) {
        debug(3, texts.missing, key);
        return 0;
    }
    insert(cache, key, value);
    debug(3, texts.mapped, key, value);
    return value;
}

unsigned long OrbGridMapper::idToNumber(unsigned long gridId) {
    static const Texts texts = {"OrbGrid id %lu maps to number %lu (cached)\n", "OrbGrid id %lu maps to number %lu\n",
                                "OrbGrid id %lu has no corresponding OrbGrid number\n"};
    return resolve(idToNo, gridId,
                   [gridId](unsigned long& number) { return RYOrbGrid(gridId).getOrbGridNumber(number, nullptr); },
                   texts);
}

unsigned long OrbGridMapper::numberToId(unsigned long number) {
    static const Texts texts = {"OrbGrid number %lu maps to id %lu (cached)\n", "OrbGrid number %lu maps to id %lu\n",
                                "OrbGrid number %lu has no corresponding OrbGrid id\n"};
    return resolve(noToId, number,
                   [number](unsigned long& gridId) {
                       // The object starts with id 0 and is given the number instead, which is
                       // what the id is then asked for by.
                       RYOrbGrid grid(0);
                       grid.setOrbGridNumber(number);
                       return grid.getOrbGridId(gridId, nullptr);
                   },
                   texts);
}
