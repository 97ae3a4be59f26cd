#include "Indexing/Metadata/ContainerDataLog.h"

#include "log/RYDebugFunction.h"

void logContainerData(const char* heading, const CBag& bag) {
    if (!rylog::levelOn(3)) return;
    RYLOG(0, "%s", heading);
    for (const std::string& key : bag.allKeys()) {
        std::string value; // a value that cannot be read as text shows empty
        bag.Read(key, value);
        RYLOG(0, " [%s] = [%s]", key.c_str(), value.c_str());
    }
}
