// A subclient of the site that the version decision answers with index version 1, for the
// benchmarks that run a backup stream's IndexingConnection.
#pragma once

#include "sim/StoredProcedures.h"
#include "site/ApplicationId.h"
#include "site/RYClient.h"
#include "xml/Indexing.h"

namespace idxbench {

// Enters the client, subclient `appId` of domain 2 (a database subclient) and the version answer.
inline void putVersionOneSubclient(int appId, sim::StoredProcedures& procedures) {
    rysite::ClientRecord client;
    client.clientId = 42;
    client.guid = "{C}";
    rysite::ClientTable::instance().put("benchclient", client);
    rysite::ApplicationRecord app;
    app.client = "benchclient";
    app.appType = "Database";
    app.backupSet = "set";
    app.subclient = "sub";
    app.appTypeNumber = "22";
    app.backupSetId = "6";
    app.subclientGuid = "{S}";
    app.backupSetGuid = "{B}";
    rysite::ApplicationTable::instance().put(2, appId, app);
    Indexing::GetIndexingVersionResp reply;
    reply.setint64(1, 1);
    procedures.answer(Indexing::GetIndexingVersionReq::Tag, reply);
}

} // namespace idxbench
