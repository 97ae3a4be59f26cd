// One request and its reply on a kept session. Unless the caller marks the reply as the
// request's own (`answered`), the session is dropped when the guard goes out of scope: a reply
// that did not come, came late or came wrong would otherwise answer the session's next request.
// Every early return of an exchange is thereby covered without a word at each.
#pragma once

#include "net/CRyNetwork.h"

class ReplyGuard {
public:
    ReplyGuard(CRyNetwork* session, const char* what) : session_(session), what_(what) {
        if (session_) session_->OpenExchange();
    }
    ~ReplyGuard() {
        if (session_ && !answered_) session_->DropOutOfStep(what_);
    }
    ReplyGuard(const ReplyGuard&) = delete;
    ReplyGuard& operator=(const ReplyGuard&) = delete;

    // The reply was received whole and was the one asked for: the session stays in step.
    // A pooled session's exchange is closed with it.
    void answered() {
        answered_ = true;
        if (session_) session_->CloseExchange();
    }

private:
    CRyNetwork* session_;
    const char* what_;
    bool answered_ = false;
};
