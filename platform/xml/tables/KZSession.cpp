// Class table of framework subsystem 9 (KZSession).
#include "xml/KZSession.h"
#include "xml/tables/KZTables.h"

void kztable::tableKZSession(Builder& b) {
    using namespace KZSession;
    b.typed<rysExecuteRemoteCommandType>({I(1, "platformType"), S(2, "command"), S(6, "arguments"),
                                          I(10, "commandOption10"), I(11, "commandOption11"),
                                          I(12, "commandOption12")});
    // Field 17 has the same name as the browse mode of databrowse::BrowseRequest.
    b.typed<LaunchOnDemandServiceReq>({S(1, "host"), S(5, "serviceName"), S(13, "requestText"), I(17, "mode")});
    // Filled by the platform's on-demand launcher: where the launched service runs.
    b.typed<LaunchOnDemandServiceDetails>({S(1, "host"), S(5, "serviceName")});
}

void KZSession::RegisterSubsystem() { KZRegistry::byTag(Tag_LaunchOnDemandServiceReq); }
