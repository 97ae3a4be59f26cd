// Archive-log tasks: the on-demand service "LogManager" of the host that keeps an index of
// index version 2 archives its logs on request. The task for one index, or a batched task for
// a list of indexes whose intermediate results go to the caller's callback. Each call launches
// the service, hands it the task and waits, without a time-out, for its acknowledgement: a log
// manager that neither answers nor closes keeps the caller waiting.
#pragma once

#include "xml/JobManager.h"

#include <string>

class IdxBrowseClientResp;

// 0 when the service acknowledged the task with code 0, -1 otherwise (a reply of another
// class than Common::Ack included). Field 32 of the task is set to 1.
int clV2LogArchiver(JobManager::ArchiveIndexParam& task, std::string host);
// The acknowledgement's code, or -1 on failure. JobManager::ArchiveIndexProgress messages go to
// callback->processResp (when a callback is given) in the order received; others are skipped.
int clV2KestrelLogArchiver(JobManager::ArchiveIndexParamList& list, std::string host, IdxBrowseClientResp* callback);
