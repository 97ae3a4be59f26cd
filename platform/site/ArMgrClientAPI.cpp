/*
 * Answers the archive-manager client's calls from process-wide state: archive look-ups go to the
 * ArchiveDatabase singleton, the central server's time to a small clock state, and interface pairs
 * to a map. The archive look-ups pass through one template that checks the pointers, calls the
 * matching database member and hands its code back unchanged. The clock and interface states each
 * have their own mutex, held by the client call and by the rysite setters alike. Nothing has to be
 * set first: an unset clock follows the platform clock, and an unknown pair answers 2.
 */
#include "site/ArMgrClientAPI.h"

#include "base/RyClock.h"
#include "site/ArchiveDatabase.h"

#include <cerrno>
#include <map>
#include <mutex>

using rysite::ArchiveDatabase;

namespace {

// `fixed` is a flag of its own, so that 0 can be a fixed time; `failure` is 0 while the question
// succeeds.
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
    // A failure wins over a fixed time, and the caller's `time` stays as it was.
    if (state.failure != 0) return state.failure;
    time = state.fixed ? state.seconds : static_cast<unsigned long>(ryclock::now());
    return 0;
}

namespace rysite {

void HelmhostClock::setTime(unsigned long seconds) {
    HelmhostAnswer& state = answer();
    std::lock_guard<std::mutex> hold(state.mutex);
    state.fixed = true;
    state.seconds = seconds;
    // An earlier failure would otherwise go on hiding the new time, as getHelmhostTime tests it
    // first.
    state.failure = 0;
}

void HelmhostClock::setFailure(int code) {
    HelmhostAnswer& state = answer();
    std::lock_guard<std::mutex> hold(state.mutex);
    // A stored 0 would mean success, so a code of 0 becomes -1; only setTime or reset ends the
    // failure.
    state.failure = code != 0 ? code : -1;
}

void HelmhostClock::reset() {
    HelmhostAnswer& state = answer();
    std::lock_guard<std::mutex> hold(state.mutex);
    state.fixed = false;
    state.failure = 0;
}

} // namespace rysite

namespace {
// `lookup` is a pointer to an ArchiveDatabase member. A null pointer gives EINVAL before the
// database is reached, so such a call is neither counted nor given an injected code.
template <typename Args, typename Result, typename Lookup>
int ask(Args* args, Result* result, Lookup lookup) {
    if (!args || !result) return EINVAL;
    return (ArchiveDatabase::instance().*lookup)(*args, *result);
}
} // namespace

int ArMgrClientAPI::getAfileInfo(GetAfileInfoArgsCC_t* args, GetAfileInfoRetCC_t* result) {
    return ask(args, result, &ArchiveDatabase::afileInfo);
}

int ArMgrClientAPI::getLastAfileOfCycle(GetLastAfileOfCycleArgs_t* args, GetLastAfileOfCycleRet_t* result) {
    return ask(args, result, &ArchiveDatabase::lastAfileOfCycle);
}

int ArMgrClientAPI::getArchFileListForJob(GetArchFileListForJobArgsCC_t* args,
                                          std::vector<GetArchFileListForJobRetCC_t>* list) {
    return ask(args, list, &ArchiveDatabase::archFileListForJob);
}

int ArMgrClientAPI::getAfileCopy(RYA_GetCopyIdByAfileCopyPrec50Req_t* args, RYA_GetCopyIdByAfileCopyPrec50Resp_t* result) {
    return ask(args, result, &ArchiveDatabase::afileCopy);
}

int ArMgrClientAPI::getRestoreSpoolNode(GetRestoreSpoolNodeInput_t* args, GetRestoreSpoolNodeOutput_t* result) {
    return ask(args, result, &ArchiveDatabase::restoreSpoolNode);
}

int ArMgrClientAPI::getSpoolNode(GetSpoolNodeArgs_t* args, GetSpoolNodeRet_t* result) {
    return ask(args, result, &ArchiveDatabase::spoolNode);
}

int ArMgrClientAPI::getBCDIndexSpoolNode(GetBCDIndexSpoolNodeArgs_t* args, GetBCDIndexSpoolNodeRet_t* result) {
    return ask(args, result, &ArchiveDatabase::bcdIndexSpoolNode);
}

int ArMgrClientAPI::getLastAfileByApp(GetLastAfileByAppArgs_t* args, GetLastAfileByAppRet_t* result) {
    return ask(args, result, &ArchiveDatabase::lastAfileByApp);
}

int ArMgrClientAPI::getArchFileListForSnapshotJob(GetArchFileInfoForSnapJob_ArgsCC_t* args,
                                                  GetArchFileInfoForSnapJob_Ret_t* result) {
    return ask(args, result, &ArchiveDatabase::archFileListForSnapshotJob);
}

void ArMgrMsgHandler::initMsgCacheParams(uint64_t jobId, int cacheId) {
    ArchiveDatabase::instance().setMsgCacheParams(jobId, cacheId);
}

namespace {

// Keys are (client, media server) and values (client interface, media server interface), in that
// order.
struct InterfaceState {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> pairs;
    int status = 0;
    size_t questions = 0;
};

InterfaceState& interfaces() {
    // Never deleted, so the state stays usable by code that runs while static objects are
    // destroyed.
    static auto* state = new InterfaceState;
    return *state;
}

} // namespace

int ArMgrClientAPI::getMangledInterfacePair(const GetMangledInterfacePairArgs_t& args,
                                            GetMangledInterfacePairRet_t& result) {
    InterfaceState& s = interfaces();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counted ahead of the status and the search, so questions that fail count too.
    ++s.questions;
    if (s.status != 0) return s.status;
    auto it = s.pairs.find({args.clientName, args.mediaServerName});
    if (it == s.pairs.end()) return 2;
    result.clientInterface = it->second.first;
    result.mediaServerInterface = it->second.second;
    return 0;
}

void rysite::InterfacePairs::set(const std::string& client, const std::string& mediaServer,
                                 const std::string& clientInterface, const std::string& mediaServerInterface) {
    std::lock_guard<std::mutex> lock(interfaces().mutex);
    // A second call with the same two names replaces the pair.
    interfaces().pairs[{client, mediaServer}] = {clientInterface, mediaServerInterface};
}

void rysite::InterfacePairs::setStatus(int status) {
    std::lock_guard<std::mutex> lock(interfaces().mutex);
    interfaces().status = status;
}

size_t rysite::InterfacePairs::questions() {
    std::lock_guard<std::mutex> lock(interfaces().mutex);
    return interfaces().questions;
}

void rysite::InterfacePairs::reset() {
    std::lock_guard<std::mutex> lock(interfaces().mutex);
    interfaces().pairs.clear();
    interfaces().status = 0;
    interfaces().questions = 0;
}
