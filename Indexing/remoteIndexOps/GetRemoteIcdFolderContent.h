// Lists a media server's index cache folder one level at a time (the applications with index
// cache content, the time stamps of one application, the files of one image) through a message
// router of the object's own, copying each answer into the caller's reply message.
//
// The media server is named as the browse client names it: by its mangled network name
// ("host*client*port*port"), which becomes the router's target machine as given.
//
// Status: 0 usable; -3 the router could not be made; -1 bad arguments, no connection, or the
// last exchange failed; -2 an operation was called on an object that is not usable. After a
// failure the object stays unusable; a new one is needed. One object serves one thread at a time.
#pragma once

#include "xml/Indexing.h"

#include <string>

class CXmlMsgRouter;

class GetRemoteIcdFolderContent {
public:
    static constexpr int kReplyTimeoutMs = 30000;

    // cacheType must be 1 or 2; with flag set it is sent negated.
    GetRemoteIcdFolderContent(const std::string& spoolNodeName, long long jobId, const std::string& clientFocusName,
                              unsigned long cacheType, bool flag);
    ~GetRemoteIcdFolderContent();
    GetRemoteIcdFolderContent(const GetRemoteIcdFolderContent&) = delete;
    GetRemoteIcdFolderContent& operator=(const GetRemoteIcdFolderContent&) = delete;

    bool isInitialized() const;
    int getStatus() const { return m_nStatus; }

    // 0 the list was copied; 1 the reply carried no list (only field 2 copied); -1 the
    // exchange failed; -2 the object is not usable.
    int getFlnList(Indexing::IcdFolderContentResp& resp);
    int getTimestampList(unsigned long appId, Indexing::IcdFolderContentResp& resp);
    int getFileList(unsigned long appId, unsigned long timeStamp, Indexing::IcdFolderContentResp& resp);
    int getRemoteIcdFolderContent(const Indexing::IcdFolderContentReq& req, Indexing::IcdFolderContentResp& resp);

private:
    int listLevel(unsigned long appId, unsigned long timeStamp, Indexing::IcdFolderContentResp& resp);

    int m_nStatus = 0;
    CXmlMsgRouter* m_pRouter = nullptr;
    std::string m_sSpoolNodeName;
    std::string m_sClientFocusName;
    int m_nCacheType = 0;
    long long m_nJobId = 0;
    bool m_bFlag = false;
};
