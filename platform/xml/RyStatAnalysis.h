// Typed classes of framework subsystem 204 (RyStatAnalysis): the statistics service.
#pragma once

#include "xml/KZMessageClass.h"

namespace RyStatAnalysis {

KZ_MESSAGE_CLASS(RyStatAnalysis, CloudDBForecastReq, KZMessageBase, 204, 7, 0)
KZ_MESSAGE_CLASS(RyStatAnalysis, CloudDBForecastResp, KZMessageBase, 204, 4, 0)
KZ_MESSAGE_CLASS(RyStatAnalysis, CloudDBAnomalyDetectReq, KZMessageBase, 204, 16, 0)
KZ_MESSAGE_CLASS(RyStatAnalysis, CloudDBAnomalyDetectResp, KZMessageBase, 204, 20, 0)

void RegisterSubsystem();

} // namespace RyStatAnalysis
