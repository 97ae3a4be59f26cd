// The mapping between domain ids and domain numbers, shared by the whole process. It is
// seeded once from "__Cache"/"sOrbGridIdNumMapping" ("id:number;id:number") and filled from
// the management database as questions come; entries are never removed or changed.
#pragma once

#include "icommon/TDebuggable.h"

#include <atomic>
#include <functional>
#include <map>
#include <shared_mutex>

class OrbGridMapper : public TDebuggable {
public:
    OrbGridMapper();
    ~OrbGridMapper() override = default;

    // This installation's domain id (2 when the platform answers 0).
    unsigned long getOrbGridId();
    // The domain number of an id, 0 when none.
    unsigned long idToNumber(unsigned long id);
    // The domain id of a number, 0 when none.
    unsigned long numberToId(unsigned long number);

private:
    // Log texts of one direction: cached (key, value), mapped (key, value), missing (key).
    struct Texts {
        const char* cached;
        const char* mapped;
        const char* missing;
    };
    // The cached value of a key, else the database's answer, which is then cached.
    unsigned long resolve(std::map<unsigned long, unsigned long>& cache, unsigned long key,
                          const std::function<int(unsigned long&)>& askDatabase, const Texts& texts);
    void seed(const char* mapping);
    // The mapped value of a key under a shared hold of the lock; false when absent.
    static bool lookUp(const std::map<unsigned long, unsigned long>& map, unsigned long key, unsigned long& value);
    static void insert(std::map<unsigned long, unsigned long>& map, unsigned long key, unsigned long value);

    static std::map<unsigned long, unsigned long> idToNo;
    static std::map<unsigned long, unsigned long> noToId;
    static std::atomic<unsigned long> id;
    // Shared for look-ups, exclusive for inserts and the one-time seeding.
    static std::shared_mutex cs;
    static std::atomic<bool> initialized;
};
