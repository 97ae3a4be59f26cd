#include "site/ArMgrClientAPI.h"

#include "site/ArchiveDatabase.h"

#include <cerrno>

using rysite::ArchiveDatabase;

namespace {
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
