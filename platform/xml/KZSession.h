// Typed classes of framework subsystem 9 (KZSession): session-layer requests.
#pragma once

#include "xml/KZMessageClass.h"

namespace KZSession {

KZ_MESSAGE_CLASS(KZSession, rysExecuteRemoteCommandType, KZMessageBase, 9, 45, 0x09000111)
KZ_MESSAGE_CLASS(KZSession, LaunchOnDemandServiceReq, KZMessageBase, 9, 60, 0x09fbf786)
KZ_MESSAGE_CLASS(KZSession, LaunchOnDemandServiceDetails, KZMessageBase, 9, 57, 0)

void RegisterSubsystem();

} // namespace KZSession
