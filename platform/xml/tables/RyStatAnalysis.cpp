// Class table of framework subsystem 204 (RyStatAnalysis).
#include "xml/RyStatAnalysis.h"
#include "xml/tables/KZTables.h"

// Declares two request classes without fields and two reply classes that each carry just an error
// text in field 1, all four typed.
void kztable::tableRyStatAnalysis(Builder& b) {
    using namespace RyStatAnalysis;
    b.typed<CloudDBForecastReq>({});
    b.typed<CloudDBForecastResp>({S(1, "errorText")});
    b.typed<CloudDBAnomalyDetectReq>({});
    b.typed<CloudDBAnomalyDetectResp>({S(1, "errorText")});
}

void RyStatAnalysis::RegisterSubsystem() { KZRegistry::byTag(Tag_CloudDBForecastReq); }
