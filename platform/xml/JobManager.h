// Typed classes of the JobManager framework subsystem: archive-log tasks of the log-manager
// service. The system gives the subsystem no number; 40 is ours.
#pragma once

#include "xml/KZMessageClass.h"

namespace JobManager {

KZ_MESSAGE_CLASS(JobManager, ArchiveIndexParam, KZMessageBase, 40, 1, 0)
KZ_MESSAGE_CLASS(JobManager, ArchiveIndexParamList, KZMessageBase, 40, 2, 0)
// The intermediate messages of a running archive-log task that go to the caller's callback.
KZ_MESSAGE_CLASS(JobManager, ArchiveIndexProgress, KZMessageBase, 40, 3, 0)

void RegisterSubsystem();

} // namespace JobManager
