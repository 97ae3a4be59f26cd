// The application the job-metadata benchmarks write for: 2:3 of type 11 (GUID "GUID-3") on
// client c1 (id 42) of domain 2, as the management database describes it.
#pragma once

#include "site/ApplicationId.h"
#include "site/RYClient.h"
#include "site/RYOrbGrid.h"

namespace idxbench {

inline void describeMetadataApplication() {
    rysite::ApplicationTable::instance().put(2, 3, {"c1", "File System", "", "bs", "sc", "11", "", "5", "GUID-3", "BS-GUID-3"});
    rysite::OrbGridTable::instance().put(2, 7);
    rysite::ClientRecord client;
    client.clientId = 42;
    client.guid = "CL-GUID";
    rysite::ClientTable::instance().put("c1", client);
}

} // namespace idxbench
