// Class table of framework subsystem 30 (App).
#include "xml/App.h"
#include "xml/RyEntities.h"
#include "xml/tables/KZTables.h"

// Records the subsystem's classes in the builder, after two name hashes that peers already know.
// Typed entries take index and tag from their C++ type; plain ones state them by hand. A nested
// field stores just the subsystem and index of its class, so GetRFCDetailsResp can point to 30,
// 2323 before that entry is added.
void kztable::tableApp(Builder& b) {
    using namespace App;
    // The job reference's fields carry the hashes the remote file cache service knows.
    b.knownHash("domainId", 0x10E449);
    // Hashes are kept by field name, not by class, so this value belongs to jobId in the other
    // tables too.
    b.knownHash("jobId", 0x09A9B8);

    b.typed<GenericResp>({I(1, "errorCode"), S(2, "errorText")});
    b.typed<GetRFCDetailsReq>({S(1, "clientName"), S(5, "appGuid"), I(9, "domainId"), I(10, "jobId"),
                               I(11, "serverType"), S(13, "requestKind"), I(17, "carryOver"),
                               I(19, "runningJobId"), I(20, "openForWrite"), I(22, "copyPrecedence"),
                               I(23, "previousJobId"), I(24, "previousDomainId"), I(25, "passOnFlag")});
    b.typed<GetRFCDetailsResp>({I(1, "jobId"), I(2, "afileId"), I(3, "refNumber"), S(4, "remoteFolder"),
                                S(8, "snClientName"), S(12, "snHostName"), I(16, "snPort1"), I(17, "snPort2"),
                                O(18, "previousJob", 30, 2323), I(19, "appType"), S(20, "appGuid"),
                                I(24, "domainId"), O<GenericResp>(25, "error"), I(27, "dropSnSelection"),
                                I(28, "sourceJobId")});
    // The non-zero tag is stored as given and does not depend on the name string.
    // GetRFCDetailsResp and Indexing::RFCInitParams both refer to this index.
    b.plain(30, 2323, 0x1E6B9BB1, "App::JobReference", {I(1, "afileId"), I(3, "domainId"), I(4, "jobId")});
    b.typed<DeleteJMJobOptionsReq>({I(1, "domainId"), I(2, "jobId"), L64(4, "jobOptionIds")});

    // Documents of the web-service feed.
    b.typed<NameValueMap>({S(1, "name"), S(5, "value")});
    b.typed<NameValueMaps>({LO<NameValueMap>(1, "pairs")});
    b.typed<RYCentralIndexItem>({S(1, "path"), I(5, "dataType"), S(10, "name"), S(14, "parentGuid"),
                                 O<NameValueMaps>(18, "nameValues"), I(23, "clientId"),
                                 O<NameValueMaps>(28, "extraNameValues")});
    b.typed<RYCentralIndexItemReq>({LO<RYCentralIndexItem>(1, "items"), O<RyEntities::GenericEntity>(2, "entity"),
                                    I(4, "indexOperationType"), I(5, "outsideFlush"), S(10, "transactionId"),
                                    O(17, "objectStoreOptions", 30, 1638)});
    // Tag 0 makes the builder compute the tag from 30 and this name, so editing the string changes
    // the tag.
    b.plain(30, 1638, 0, "App::ObjectStoreOptions", {I(1, "storeKind")});
    b.typed<GeoLocation>({S(5, "geoText5"), S(9, "geoText9")});

    // The share of a live browse (databrowse share-description holder field 13).
    b.plain(30, 1951, 0x1e088621, "App::ShareDescription", {S(5, "shareHost"), I(9, "shareSwitch")});
}

void App::RegisterSubsystem() { KZRegistry::byTag(Tag_GenericResp); }
