// Media prediction: the logical media gathered by a browse are converted to physical media at
// the central server, with the total media size.
#include "remoteIndexOps/IdxBrowseClient.h"

#include <memory>

namespace {

const int kReplyTimeoutSec = 300;
const char kTotalName[] = "TotalMediaSizeInBytes";

} // namespace

// Sends the gathered logical media to the central server and replaces them in the response by the
// converted ones. False means that connecting, sending or receiving failed. The response is then
// unchanged, which lets endOfBrowse keep it and convert it again. A reply with another tag gives
// true, also with the response unchanged.
bool IdxBrowseClient::GetPhysicalMedia(databrowse::BrowseResponse& response) {
    databrowse::MediaPredictionConvReq convert;
    if (const auto* data = response.getlist<databrowse::PredictionData>(8, false))
        convert.setlist<databrowse::PredictionData>(1, data);
    if (Indexing::BrowseReq* v1 = getV1BrowseReq()) {
        // The value is narrowed to 32 unsigned bits, so a stored -1 is sent as 4294967295.
        convert.setint64(11, static_cast<uint32_t>(v1->getint64(31)));
        std::vector<databrowse::PredictionData>* entries = convert.getlist<databrowse::PredictionData>(1);
        if (auto* cycles = v1->getlist<Indexing::BackupCycle>(133, false)) {
            // Each backup cycle of a version-1 request becomes one more entry, behind those copied
            // from the response. Field 20 is narrowed to a signed 32-bit value and field 22 to an
            // unsigned one.
            for (const Indexing::BackupCycle& cycle : *cycles) {
                databrowse::PredictionData entry;
                databrowse::LogicalMedia* media = entry.getobject<databrowse::LogicalMedia>(1);
                media->getobject(1, 18, 3)->setint64(0, static_cast<int32_t>(cycle.getint64(20)));
                media->setint64(2, 2);
                media->setint64(3, static_cast<uint32_t>(cycle.getint64(22)));
                for (int field : {4, 5, 6}) media->setint64(field, 0);
                entries->push_back(entry);
            }
        }
    } else if (databrowse::BrowseRequest* plain = identitySource()) {
        // The same string fills fields 3 and 7 of the conversion request. If the browse has
        // neither a version-1 nor a plain form, this branch is skipped too and the request carries
        // just the prediction data.
        const std::string& backupSet = plain->getobject<databrowse::RequestDetails>(21)
                                           ->getobject<databrowse::IndexServerContext>(2)
                                           ->getobject<databrowse::IndexLocation>(2)
                                           ->getstring(2);
        convert.setstring(3, backupSet);
        convert.setstring(7, backupSet);
        convert.setint64(11, static_cast<uint32_t>(plain->getobject<databrowse::BrowseAdvancedOptions>(11)->getint64(1)));
        convert.setint64(2, 1);
    }

    CRyNetworkPooledSession router;
    COzError err = connectToCentralServer(router);
    if (err.IsError()) {
        debug_.debug(1, "Failed to connect to helmkeeper with error[%s]\n", err.AsString().c_str());
        return false;
    }
    err = router->SendXMLMessage(&convert, 0, -1);
    if (err.IsError()) {
        debug_.debug(1, "Failed to send media conversion request to helmkeeper with error[%s]\n", err.AsString().c_str());
        return false;
    }
    unsigned long tag = 0;
    KZMessageBase* received = nullptr;
    bool timedOut = false;
    err = router->ReceiveXMLMessage(&tag, &received, nullptr, 0, kReplyTimeoutSec, &timedOut);
    std::unique_ptr<KZMessageBase> reply(received);
    if (err.IsError() || !reply) {
        debug_.debug(1, "Failed to receive conversion response from helmkeeper with error:[%s]\n",
                     err.AsString().c_str());
        return false;
    }
    if (reply->getTagID() != idxbrowse::kTagMediaConversionReply) {
        debug_.debug(1, "received unknown message while waiting for prediction conversion response\n");
        return true;
    }
    // Reached only with the expected reply in hand. The earlier returns leave the pooled session
    // without this call.
    router.answered();
    // A total of 0 adds no aggregate, so a receiver sees either a named total that is not 0 or
    // none.
    if (int64_t total = reply->getint64(2)) {
        databrowse::AggregateResult aggregate;
        aggregate.setint64(5, total);
        databrowse::BrowseResult* result = response.getobject<databrowse::BrowseResult>(9);
        result->setstring(1, kTotalName);
        result->getlist<databrowse::AggregateResult>(5)->push_back(aggregate);
    }
    const KZObjectList* converted = reply->findobjectlist(1);
    std::vector<databrowse::PredictionData>* target = response.getlist<databrowse::PredictionData>(8);
    // The logical entries are cleared even when the reply has no list, which then leaves the
    // response without media.
    target->clear();
    for (size_t i = 0; converted && i < converted->size(); ++i) {
        databrowse::PredictionData entry;
        // The entries still belong to the reply, which is freed on return, so each one is copied
        // before its fields are adopted.
        entry.adoptFields(KZMessageBase(converted->at(i)));
        target->push_back(std::move(entry));
    }
    return true;
}
