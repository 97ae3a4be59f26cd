// idxdemo: runs the library's main roads and prints what happened and how fast.
#include "icommon.h"
#include "idxport.h"

#include <cstdio>

// The table road (table_road.cpp) and the browse road (browse_road.cpp).
void tableRoad();
void browseRoad();

static void loggingRoad() {
    std::printf("== logging\n");
    TDebuggable logger;
    logger.setProgramName("idxdemo");
    logger.setDebugPrefix("IDXDEMO");
    logger.setJobId(4711);
    rylog::setLevel("idxdemo", 2);
    logger.debug(1, "milestone: the demo started (level 1)\n");
    logger.debug(2, "detail: written at level 2\n");
    logger.debug(3, "trace: level 3 is above the program's level and is not written\n");
    std::printf("program log: %s (level %d)\n", logger.ev().logPath().c_str(), logger.ev().getDebugLevel());

    ZBCritSect section;
    {
        ZBAutoCritSect lock(&section, "idxdemo::loggingRoad");
        std::printf("critical section held: %s\n", lock.failed() ? "no" : "yes");
    }
}

int main() {
    loggingRoad();
    tableRoad();
    browseRoad();
    return 0;
}
