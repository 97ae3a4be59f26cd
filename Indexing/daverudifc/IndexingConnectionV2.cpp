// IndexingConnection: the operations that exist only for index version 2 (index-database
// commands for the logging client and its count of committed log files).
#include "daverudifc/IndexingConnection.h"

#include "site/I2LoggingClient.h"

namespace {
// Result of a version-2-only operation on a version-1 connection.
constexpr int kNotVersion2 = -2;
constexpr int kDbInfoField = 1;
constexpr int kCommandField = 2;
} // namespace

int IndexingConnection::UpdateIndexInfoV2(const char* xml) {
    if (!indexingV2) return kNotVersion2;
    if (!loggingClient) return -1;
    // Read as a message of no class first: it takes the class of the text, which tells whether
    // the text holds the command message at all.
    KZMessageBase message;
    message.unserialize(xml ? xml : "");
    if (message.getTagID() != Indexing::UpdateIndexInfoV2::Tag) return 0;
    auto* dbInfo = message.getobject<IdxMetadata::IdxDbInfo>(kDbInfoField);
    auto* command = message.getobject<Indexing::IdxCommand>(kCommandField);
    if (!dbInfo || !command) return -1;
    COzError error = loggingClient->LogCommand(*dbInfo, *command);
    if (error.IsError()) {
        debug(1, "sendFileInfo: IdxLogging API returned error [%s]\n", error.AsString().c_str());
        return -1;
    }
    return 0;
}

int IndexingConnection::sendIndexingV2Command(Indexing::IdxCommand* command) {
    if (!indexingV2) return kNotVersion2;
    if (!loggingClient || !command) return -1;
    IdxMetadata::IdxDbInfo dbInfo;
    dbInfo.setstring(9, "");
    dbInfo.setstring(5, "default");
    COzError error = loggingClient->LogCommand(dbInfo, *command);
    if (error.IsError()) {
        debug(1, "sendFileInfo: IdxLogging API returned error [%s]\n", error.AsString().c_str());
        return -1;
    }
    return 0;
}

int IndexingConnection::sendFileInfoV2(IdxMetadata::IdxDbInfo& dbInfo, Indexing::IdxCommand& command) {
    if (!indexingV2 || !loggingClient) {
        debug(1, "Error: sendFileInfoV2 called when V2 is disabled");
        return -1;
    }
    COzError error = loggingClient->LogCommand(dbInfo, command);
    if (error.IsError()) {
        debug(1, "sendFileInfo: IdxLogging API returned error [%s]\n", error.AsString().c_str());
        return -1;
    }
    return 0;
}

unsigned int IndexingConnection::getCommitedLogCount(IdxMetadata::IdxDbInfo& dbInfo) {
    if (!indexingV2 || !loggingClient) return 0;
    return loggingClient->GetCommitedLogFileCount(dbInfo);
}

COzError IndexingConnection::setCommitedLogFileCount(IdxMetadata::IdxDbInfo& dbInfo, unsigned int count) {
    if (!indexingV2 || !loggingClient) return COzError::Success();
    return loggingClient->SetCommitedLogFileCount(dbInfo, count);
}
