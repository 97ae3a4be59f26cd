// A router to a simulated "RyMountdServer" whose folder-content requests are answered with
// their field 2 echoed, and helpers to push messages at the router and wait until the
// router's receive thread has dealt with them.
#pragma once

#include "msgRouter.h"
#include "sim/FakeMountd.h"
#include "xml/Common.h"
#include "xml/Indexing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace routertest {

// A request whose reply carries the request's field 2 back in its field 2.
inline Indexing::IcdFolderContentReq echoRequest(long long marker) {
    Indexing::IcdFolderContentReq request;
    request.setint64(2, marker);
    return request;
}

inline long long markerOf(const KZMessageBase& reply) { return reply.getint64(2); }

// A reply of subsystem 48 that names threadId in its base header.
inline Indexing::IcdFolderContentResp replyFor(long long threadId, long long marker) {
    Indexing::IcdFolderContentResp reply;
    reply.setThreadId(threadId);
    reply.setint64(2, marker);
    return reply;
}

template <class Control>
Control controlMessage(const std::string& serviceId, long long threadId) {
    Control message;
    message.setstring(1, serviceId);
    message.setint64(5, threadId);
    return message;
}

// Busy-waits (no sleep) until pred holds or the bound passes.
template <class Pred>
bool eventually(Pred pred, int boundMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

class RouterTest : public ::testing::Test {
protected:
    static constexpr long long kSyncThreadId = 987654321;

    RouterTest() {
        Indexing::RegisterSubsystem();
        Common::RegisterSubsystem();
        mountd.onRequest(Indexing::IcdFolderContentReq::Tag, [](const KZMessageBase& request) {
            auto reply = std::make_unique<Indexing::IcdFolderContentResp>();
            reply->setint64(2, request.getint64(2));
            return std::unique_ptr<KZMessageBase>(std::move(reply));
        });
        machine = mountd.machine();
        router = std::make_unique<CXmlMsgRouter>(&machine);
        // The peer's side of the session is ready for pushes once its script runs.
        EXPECT_TRUE(eventually([&] { return mountd.hasSession(); }));
    }

    // Messages pushed before this call have been dealt with by the receive thread once it
    // returns: the peer's messages are handled in order.
    void sync() {
        ASSERT_TRUE(mountd.push(replyFor(kSyncThreadId, 0)));
        ASSERT_TRUE(eventually([&] { return router->isObjectAvailable(kSyncThreadId); }));
        router->cleanQueueForTid(kSyncThreadId);
    }

    // One request and its reply on the calling thread; the marker of the reply, or -1.
    long long roundTrip(long long marker, int timeoutMs = 30000) {
        Indexing::IcdFolderContentReq request = echoRequest(marker);
        if (router->sendObject(&request, true) != 0) return -1;
        KZMessageBase* reply = nullptr;
        if (router->receiveObject(&reply, true, timeoutMs, nullptr) != 0) return -1;
        std::unique_ptr<KZMessageBase> owned(reply);
        return markerOf(*reply);
    }

    sim::FakeMountd mountd;
    std::string machine;
    std::unique_ptr<CXmlMsgRouter> router;
};

} // namespace routertest
