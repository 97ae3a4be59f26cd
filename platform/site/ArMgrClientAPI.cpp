#include "site/ArMgrClientAPI.h"

#include "base/RyClock.h"
#include "site/ArchiveDatabase.h"

#include <cerrno>

#include <mutex>

namespace {

struct HelmhostAnswer {
    std::mutex mutex;
    bool fixed = false;
    unsigned long seconds = 0;
    int failure = 0;
};

HelmhostAnswer& answer() {
    static HelmhostAnswer state;
    return state;
}

} // namespace

int ArMgrClientAPI::getHelmhostTime(unsigned long& time) {
    HelmhostAnswer& state = answer();
    std::lock_guard<std::mutex> hold(state.mutex);
    if (state.failure != 0) return state.failure;
    time = state.fixed ? state.seconds : static_cast<unsigned long>(ryclock::now());
    return 0;
}

int ArMgrClientAPI::getAfileInfo(GetAfileInfoArgsCC_t* args, GetAfileInfoRetCC_t* result) {
    if (!args || !result) return EINVAL;
    return rysite::ArchiveDatabase::instance().afileInfo(*args, *result);
}

int ArMgrClientAPI::getArchFileListForSnapshotJob(GetArchFileInfoForSnapJob_ArgsCC_t* args,
                                                  GetArchFileInfoForSnapJob_Ret_t* result) {
    if (!args || !result) return EINVAL;
    return rysite::ArchiveDatabase::instance().archFileListForSnapshotJob(*args, *result);
}

void ArMgrMsgHandler::initMsgCacheParams(uint64_t jobId, int cacheId) {
    rysite::ArchiveDatabase::instance().setMsgCacheParams(jobId, cacheId);
}

namespace rysite {

void HelmhostClock::setTime(unsigned long seconds) {
    HelmhostAnswer& state = answer();
    std::lock_guard<std::mutex> hold(state.mutex);
    state.fixed = true;
    state.seconds = seconds;
    state.failure = 0;
}

void HelmhostClock::setFailure(int code) {
    HelmhostAnswer& state = answer();
    std::lock_guard<std::mutex> hold(state.mutex);
    state.failure = code != 0 ? code : -1;
}

void HelmhostClock::reset() {
    HelmhostAnswer& state = answer();
    std::lock_guard<std::mutex> hold(state.mutex);
    state.fixed = false;
    state.failure = 0;
}

} // namespace rysite
