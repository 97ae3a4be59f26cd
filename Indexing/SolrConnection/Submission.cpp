// Posts of the feed: a pending list becomes one request to its web-service operation, tried at
// most twice; its documents stay pending until a post of the list succeeds.
#include "SolrConnection.h"

#include "SolrConnection/FeedKeys.h"
#include "base/FXMicroTimeStamp.h"
#include "base/RyClock.h"
#include "codecs/CurlWrapper.h"
#include "log/SecretText.h"

#include <algorithm>

#include <cstdio>

using namespace solrfeed;

unsigned long long GetTimeStamp() { return FXMicroTimeStamp::Now().AsSystemTime(); }

int SolrConnection::SubmitDocumentsToWebServer(bool flush) {
    if (!flush && curDoc_) {
        if (ev().wants(2)) {
            std::string text;
            curDoc_->serialize(text);
            debug(2, "submitting doc:[%s] m_docOpType [%d]", text.c_str(), m_docOpType);
        }
        if (m_docOpType < kInsert || m_docOpType > kSyntheticFull) {
            debug(1, "no optype set for document returning failure");
            return -1;
        }
        pending_[m_docOpType].push_back(std::move(*curDoc_));
        curDoc_.reset();
        curList_ = nullptr;
    }
    bool anyPending = false;
    for (const auto& list : pending_) anyPending = anyPending || !list.empty();
    if (entity_.getint64(kEntityAppIdField) == 0 && !anyPending) {
        debug(1, "app-id is empty & there is no data to push.");
        return 0;
    }

    for (int index = 0; index < kPendingLists; ++index) {
        std::vector<App::RYCentralIndexItem>& documents = pending_[index];
        if (documents.size() < std::max<size_t>(batchSize_, postDueAt_[index]) && !flush) continue;
        if (documents.empty()) {
            // A flush always ends with one transaction, empty if need be.
            const bool closesTransaction =
                indexOpType_ == kSynthFull ? index == kSyntheticFull : index == kInsert;
            if (!closesTransaction) continue;
        }
        const size_t count = documents.size();
        App::RYCentralIndexItemReq request;
        // The documents move into the request and back when the post fails.
        request.getlist<App::RYCentralIndexItem>(kReqItemsField)->swap(documents);
        request.setobject(kReqEntityField, &entity_);
        request.setint64(kReqIndexOpField, indexOpType_);
        request.setint64(kReqNotFlushField, flush ? 0 : 1);
        char transaction[80];
        std::snprintf(transaction, sizeof transaction, "%llu_%u_%llu", jobId_, static_cast<unsigned int>(afile_.aFileNumber),
                      transactionTime_);

        const char* operation = nullptr;
        if (index == kInsert && indexOpType_ == kNfsObjectStore) {
            request.getobject(kReqObjectStoreField, kObjectStoreSubsystem, kObjectStoreClass)
                ->setint64(kObjectStoreKindField, kNfsObjectStoreKind);
            if (!transactionExtents_) {
                request.setint64(kReqNotFlushField, 0);
                operation = kOpInsertExtents;
            } else {
                request.setstring(kReqTransactionField, transaction);
                operation = kOpSubmitTransaction;
            }
        } else if (index == kInsert && indexOpType_ == kMigration) {
            operation = kOpInsertNewItems;
        } else if (index == kUpdate) {
            operation = kOpUpdateItems;
        } else if (index == kDelete) {
            operation = kOpDeleteItems;
        } else {
            request.setstring(kReqTransactionField, transaction);
            operation = kOpSubmitTransaction;
        }

        std::string body;
        bool posted = false;
        if (request.serialize(body) != 0) {
            debug(1, "failed to serialize http request");
        } else {
            const std::string url = url_ + operation;
            debug(2, "going to post [%d] documents to webserver flush:[%s] url:[%s] cnt:[%d] ",
                  static_cast<int>(count), flush ? "true" : "false", rylog::addressForLog(url).c_str(), index);
            posted = post(url, body, count);
        }
        // A failed post (refused, cut, timed out, refused by the service) is tried again at the
        // next batch boundary or the flush: each try may wait out its retries, once per batch.
        postDueAt_[index] = posted ? 0 : count + batchSize_;
        if (!posted) {
            documents.swap(*request.getlist<App::RYCentralIndexItem>(kReqItemsField));
            return -1;
        }
    }
    // The next transaction begins once this one is closed: a flush that failed is tried again
    // under the id its batches were posted with.
    if (flush) transactionTime_ = GetTimeStamp();
    return 0;
}

bool SolrConnection::post(const std::string& url, const std::string& body, size_t count) {
    for (int attempt = 1; attempt <= kPostAttempts; ++attempt) {
        std::string response;
        int transportCode = 0;
        const int rc = GetCurlResponse5(url, body, "", response, transportCode);
        if (rc < 0 || response.empty()) {
            debug(1, "GetCurlResponse returned error:[%d] docs:[%d] http resp:[%s] ", rc, static_cast<int>(count),
                  response.c_str());
            if (transportCode != kCouldNotConnect) return false;
            // Also after the last attempt: the wait paces a caller that posts again at once.
            const int wait = kRetryWaitSeconds * attempt;
            debug(2, "Retrying the request after %d sec", wait);
            OZSLEEP(static_cast<unsigned int>(wait) * 1000);
            continue;
        }
        App::GenericResp reply;
        if (reply.unserialize(response) != 0) {
            debug(1, "failed to unserialize ws response:[%s]", response.c_str());
            return false;
        }
        const std::string& message = reply.getstring(kReplyMessageField);
        // Only a reply that carries its code, 0, and no message is a success: a reply without
        // its code says nothing of the documents.
        if (reply.isset(kReplyCodeField) && reply.getint64(kReplyCodeField) == 0 && message.empty()) {
            debug(2, "successfully sent [%d] documents to webserver resp:[%s]", static_cast<int>(count),
                  response.c_str());
            return true;
        }
        debug(1, "ws failed to push the documents error msg:[%s] resp:[%s]", message.c_str(), response.c_str());
        return false;
    }
    return false;
}
