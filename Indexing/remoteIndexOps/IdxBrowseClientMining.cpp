// The content-mining route: a request with a mining configuration goes to an on-demand mining
// service on the machine the configuration names, whose answers the browse's receive loop takes
// as an index server's. SharePoint member-server browses are answered from the request itself.
#include "remoteIndexOps/IdxBrowseClient.h"
#include "remoteIndexOps/MiningBrowse.h"

#include "log/EvEvent.h"
#include "net/HostTable.h"
#include "net/RYOnDemandSvcClient.h"
#include "site/I2Utils.h"
#include "site/RYClient.h"
#include "xml/KZSession.h"

// The characters are const but the pointer is not, and it has external linkage, so other code can
// point it at another name. HandleMiningRequest accepts null and treats it as an empty name.
const char* RYAPPMINING_APPNAME = "LiveBrowseServer";

namespace {

const char kSharePointService[] = "RYAppMinningIdxService";
const char kMemberServersFlag[] = "SP_FLAGS_ENABLED";
const char kNoMemberServers[] = "Error failed to get sharepoint member servers";
const int64_t kSharePointAppType = 78;
const int64_t kMemberServersItem = 6;
const int64_t kMemberServersFlagType = 8;
const unsigned long kMemberServersClientBit = 0x2;
const int kSendTimeoutSec = 120;

// Walks from the advanced options through field 6 to field 13. A missing step gives null, so
// callers test one result instead of each level.
const KZMessageBase* miningOf(const KZMessageBase* advancedOptions) {
    const KZMessageBase* config = advancedOptions ? advancedOptions->findobject(6) : nullptr;
    return config ? config->findobject(13) : nullptr;
}

// Decides by the message's tag where the mining configuration lies: 11/6/13 in a plain request,
// 10/6/6/13 in a secured one. Other messages, and null, give null.
const KZMessageBase* storedMining(KZMessageBase* request) {
    if (!request) return nullptr;
    if (request->getTagID() == databrowse::Tag_BrowseRequest) return miningOf(request->findobject(11));
    if (request->getTagID() != databrowse::Tag_SecuredBrowseRequest) return nullptr;
    const KZMessageBase* inner = request->findobject(10);
    return miningOf(inner ? inner->findobject(6) : nullptr);
}

// The SharePoint case: application type 78 with a selection.
bool isSharePoint(const KZMessageBase& mining) {
    // Requiring field 7 is also what makes chooseClient valid, because that function follows field
    // 7 without checking it for null.
    return mining.getint64(2) == kSharePointAppType && mining.isset(7);
}

// Whose special flags decide a member-server browse: the first selector 0, or no selector at
// all, names the client object; anything else the entity's client.
int chooseClient(const KZMessageBase& mining, int entityClientId, int objectClientId, int64_t& itemType) {
    const KZMessageBase* item = mining.findobject(7)->findobject(6);
    itemType = item ? item->getint64(7) : 0;
    // The second selector, field 8, is read only when field 6 is unset, and -1 stands for no
    // selector. With field 6 at 0 the object's client is taken, with 5 the entity's. With field 6
    // unset and field 8 at 3 it is the entity's, and with both unset the object's again.
    const bool firstRead = item && item->isset(6);
    const int64_t first = firstRead ? item->getint64(6) : -1;
    const int64_t second = !firstRead && item && item->isset(8) ? item->getint64(8) : -1;
    return first == 0 || (first == -1 && second == -1) ? objectClientId : entityClientId;
}

// The value of the last "SP_FLAGS_ENABLED" flag of type 8 that has one.
bool memberServersAnswer(const databrowse::BrowseAdvancedConfig& config, std::string& answer) {
    const KZMessageBase* flags = config.findobject(1);
    const KZObjectList* entries = flags ? flags->findobjectlist(6) : nullptr;
    bool found = false;
    // There is no break after a match, so a later matching entry overwrites an earlier one. When
    // nothing matches, the caller's string stays untouched and false is returned.
    for (size_t i = 0; entries && i < entries->size(); ++i) {
        const KZMessageBase& entry = entries->at(i);
        if (entry.isset(1) && entry.getint64(1) == kMemberServersFlagType && entry.isset(2) &&
            entry.getstring(2) == kMemberServersFlag && entry.isset(6)) {
            answer = entry.getstring(6);
            found = true;
        }
    }
    return found;
}

} // namespace

namespace idxmining {

bool IsMiningBrowse(const databrowse::BrowseRequest* request) {
    return request && miningOf(request->findobject(11)) != nullptr;
}

// The secured form keeps its advanced options inside the body in field 10. A missing request, body
// or configuration simply means that this is not a mining browse.
bool IsMiningBrowse(const databrowse::SecuredBrowseRequest* request) {
    const KZMessageBase* inner = request ? request->findobject(10) : nullptr;
    return inner && miningOf(inner->findobject(6)) != nullptr;
}

// Asks for the on-demand service to be launched and attaches the session to what the launch
// returned in the details. A failed launch is tried once more, but only if the host's machine is
// power managed and turns out to be online.
COzError ConnectToMiningService(std::string mangledHost, CRyNetwork& session, std::string serviceName) {
    KZSession::LaunchOnDemandServiceReq launch;
    launch.setstring(1, mangledHost);
    launch.setstring(5, serviceName);
    launch.setstring(13, "");
    launch.setint64(17, 1);
    KZSession::LaunchOnDemandServiceDetails details;
    RYOnDemandSvcClient launcher;
    COzError err = launcher.SubmitTask(launch, details);
    if (err.IsError()) {
        std::string host, client;
        int port1 = 0, port2 = 0;
        DemangleHostName(mangledHost.c_str(), host, client, port1, port2);
        // The power check needs the client name. A host name that does not yield both a client and
        // a first port is given up on, with the error of the first launch.
        if (client.empty() || port1 == 0) {
            EvDebug().debugLvl(1, "Mangled hostname is not set for spoolNode\n");
            return err;
        }
        bool online = false;
        // When the check fails or the machine is not online, the caller again gets the launch
        // error, not that of the power check.
        if (!I2::Utils::IsPowerManagedVMOnline(client, online, 3, -1, nullptr) || !online) return err;
        err = launcher.SubmitTask(launch, details);
        if (err.IsError())
            return err.Push(FXCodeLocation(__FILE__, "COzError ConnectToMiningService(std::string, CRyNetwork&, std::string)",
                                           __LINE__));
    }
    // The session is reset only after a successful launch, so a failed launch leaves the caller's
    // session as it was.
    session.Reset();
    return launcher.Attach(details, session);
}

} // namespace idxmining

// Returns 0 when the request was sent and answers are to be received, 1 when the answer came from
// the configuration itself and no receive is needed, and -1 on failure. A missing host and a
// failed connect are only logged, so -1 does not imply that an error response was delivered.
int IdxBrowseClient::HandleMiningRequest(KZMessageBase* request, databrowse::BrowseAdvancedConfig* config,
                                         int entityClientId, int objectClientId, databrowse::BrowseResponseList* list) {
    // The exported name may be rewritten by another thread: read it once for this browse.
    const char* appName = RYAPPMINING_APPNAME;
    std::string service = appName ? appName : "";
    const KZMessageBase* mining = config ? config->findobject(13) : nullptr;
    const KZMessageBase* server = mining ? mining->findobject(4) : nullptr;
    if (!server) {
        debug_.debug(1, "SpoolNode's mangled hostname is not set\n");
        return -1;
    }
    const std::string host = server->getstring(13);
    if (isSharePoint(*mining)) {
        service = kSharePointService;
        int64_t itemType = 0;
        RYClient client(static_cast<unsigned long>(chooseClient(*mining, entityClientId, objectClientId, itemType)));
        unsigned long flags = 0;
        // If the flags cannot be read they count as 0. The member-server answer is then not used,
        // and the browse goes to the SharePoint service.
        if (client.getSpecialClientFlags(flags, nullptr) != 0) flags = 0;
        // Both conditions are needed: item type 6 and bit 0x2 of the client's flags. Flags of 0x6
        // pass, since 0x6 & 0x2 is 2, while 0x4 does not.
        if (itemType == kMemberServersItem && (flags & kMemberServersClientBit)) {
            std::string answer;
            if (!memberServersAnswer(*config, answer)) {
                debug_.debug(1, "%s\n", kNoMemberServers);
                reportToCaller(databrowse::BrowseError_MiningMembersUnavailable, idxbrowse::kEvNoResponse,
                               std::string(kNoMemberServers) + " ", list);
                return -1;
            }
            databrowse::BrowseResponse response;
            // The flag's value is a whole browse response in serialized form, which is why it can
            // be delivered without asking a service.
            response.unserialize(answer);
            if (list) {
                list->getlist<databrowse::BrowseResponse>(1)->push_back(response);
            } else if (callback_ && !callback_->processResp(&response)) {
                // Without a list the answer goes to the callback, as an error response would.
                debug_.debug(1, "Callback failed to process browse response\n");
            }
            return 1;
        }
    }
    // This must come before the flag is tested: it clears snConnected_ for a session that is
    // connected but not ready for a request, and so brings about the reconnect below.
    checkSnSessionInStep();
    if (!snConnected_) {
        COzError err = idxmining::ConnectToMiningService(host, snSession_, service);
        if (err.IsError()) {
            debug_.debug(1, "Failed to connect with mining service on [%s].\n", host.c_str());
            return -1;
        }
        snConnected_ = true;
    }
    bool aborted = false;
    COzError sent = snSession_.SendXMLMessage(request, 0, kSendTimeoutSec, &aborted);
    // An aborted send can come without an error, so both results must be good before the caller
    // may start receiving.
    if (!sent.IsError() && !aborted) return 0;
    // The request is not sent again: the restored session serves the next browse.
    if (idxmining::ConnectToMiningService(host, snSession_, service).IsError()) {
        debug_.debug(1, "Failed to connect with mining service on [%s].\n", host.c_str());
        return -1;
    }
    snConnected_ = true;
    reportToCaller(databrowse::BrowseError_MediaServerUnreachable, idxbrowse::kEvMediaServerUnreachable, host, list);
    debug_.debug(1, "Failed to send browse request to spoolnode [%s]. Error:[%s]\n", host.c_str(),
                 sent.AsString().c_str());
    return -1;
}

// Completes a new request's mining configuration from the one stored in request_, then writes the
// result back there. The stored server always replaces the new one, while the scope's list 34 is
// taken over only when both sides have a scope.
void IdxBrowseClient::AddMiningRequestParams(databrowse::BrowseRequest& newRequest) {
    const KZMessageBase* found = storedMining(request_);
    if (!found) return;
    databrowse::MiningConfig stored;
    // The fields are adopted from a temporary copy, so the configuration inside request_ stays
    // intact while it is read from here.
    stored.adoptFields(KZMessageBase(*found));
    databrowse::MiningConfig* fresh = newRequest.getobject<databrowse::BrowseAdvancedOptions>(11)
                                          ->getobject<databrowse::BrowseAdvancedConfig>(6)
                                          ->getobject<databrowse::MiningConfig>(13);
    fresh->setobject(4, stored.findobject(4));
    databrowse::MiningScope* storedScope = stored.getobject<databrowse::MiningScope>(5, false);
    if (fresh->isset(5) && storedScope && storedScope->isset(34))
        fresh->getobject<databrowse::MiningScope>(5)->setint64list(34, storedScope->getint64list(34));
    // A separate copy is handed to the stored request, so what is set there is not the object that
    // lives inside newRequest.
    databrowse::MiningConfig completed(*fresh);
    // These are the two places storedMining reads from, so the next call finds the completed
    // configuration.
    databrowse::BrowseAdvancedOptions* options =
        holdsPlain() ? plainRequest()->getobject<databrowse::BrowseAdvancedOptions>(11)
                     : securedBody()->getobject<databrowse::BrowseAdvancedOptions>(6);
    options->getobject<databrowse::BrowseAdvancedConfig>(6)->setobject(13, &completed);
}
