// The sender whose turn it is writes the small frames of the senders waiting behind it: each of
// those senders learns its own frame's fate, and the turn holder only its own; a few frames at
// most, and small ones only, are written for others.
#include "RouterFixture.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

using namespace routertest;

namespace {

using WriteFault = SessionSender::WriteFault;

const std::string kHolder = "turn-holder";

class SendTurn : public RouterTest {
protected:
    ~SendTurn() override {
        if (holder.joinable()) holder.join();
        router->setFrameWriteHook(nullptr);
    }

    // A request whose text carries `payload`.
    static Indexing::IcdFolderContentReq request(long long marker, const std::string& payload) {
        Indexing::IcdFolderContentReq made = echoRequest(marker);
        made.setstring(3, payload);
        return made;
    }

    // Sends the holder's frame on its own thread; its write is held until `waiting` senders
    // are in line behind it, and every other frame goes to `other` (whether it is written for
    // another sender) for its fate.
    void holdTurnFor(size_t waiting, std::function<WriteFault(const std::string&, bool)> other) {
        held = false;
        router->setFrameWriteHook([this, waiting, other](const std::string& text, bool forAnother) {
            if (forAnother || text.find(kHolder) == std::string::npos) return other(text, forAnother);
            held = true;
            EXPECT_TRUE(eventually([&] { return router->sendersInLine() == waiting; }));
            return WriteFault::Write;
        });
        holder = std::thread([this] {
            Indexing::IcdFolderContentReq made = request(1, kHolder);
            holderResult = router->sendObject(&made, true);
        });
        ASSERT_TRUE(eventually([&] { return held.load(); }));
    }

    std::thread holder;
    std::atomic<bool> held{false};
    std::atomic<int> holderResult{1};
};

} // namespace

// The turn holder writes a waiting sender's frame and that write fails: that sender's send
// fails, the session is kept when no byte of the frame went out and dropped when the frame was
// cut part-written, and the holder's send, whose frame went whole, succeeds.
TEST_F(SendTurn, AFrameWrittenForAnotherFailsOnlyItsOwnSender) {
    struct Row {
        const char* name;
        WriteFault fault;
        bool sessionKept;
    };
    const Row rows[] = {{"never began", WriteFault::NeverBegan, true},
                        {"cut part-written", WriteFault::CutPartWritten, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t sessions = mountd.sessionsAccepted();
        std::atomic<bool> handedForAnother{false};
        holdTurnFor(1, [&](const std::string&, bool forAnother) {
            handedForAnother = forAnother;
            return forAnother ? row.fault : WriteFault::Write;
        });
        int handedResult = 1;
        std::thread handed([&] {
            Indexing::IcdFolderContentReq made = request(2, "handed");
            handedResult = router->sendObject(&made, true);
        });
        handed.join();
        holder.join();
        router->setFrameWriteHook(nullptr);
        EXPECT_TRUE(handedForAnother.load());
        EXPECT_EQ(handedResult, -1);
        EXPECT_EQ(holderResult.load(), 0);
        EXPECT_TRUE(eventually([&] { return roundTrip(3, 2000) == 3; }));
        EXPECT_EQ(mountd.sessionsAccepted(), sessions + (row.sessionKept ? 0 : 1));
    }
}

// Two waiting frames go out in one write of the turn holder's; one of them never begins: only
// its sender fails, the other's frame goes whole, and the session stays.
TEST_F(SendTurn, AFrameOfOthersThatNeverBeganLeavesTheOthersWrite) {
    const size_t sessions = mountd.sessionsAccepted();
    holdTurnFor(2, [](const std::string& text, bool forAnother) {
        return forAnother && text.find("doomed") != std::string::npos ? WriteFault::NeverBegan : WriteFault::Write;
    });
    std::atomic<int> doomed{1}, fine{1};
    std::thread first([&] {
        Indexing::IcdFolderContentReq made = request(2, "doomed");
        doomed = router->sendObject(&made, true);
    });
    std::thread second([&] {
        Indexing::IcdFolderContentReq made = request(3, "fine");
        fine = router->sendObject(&made, true);
    });
    first.join();
    second.join();
    holder.join();
    router->setFrameWriteHook(nullptr);
    EXPECT_EQ(doomed.load(), -1);
    EXPECT_EQ(fine.load(), 0);
    EXPECT_EQ(holderResult.load(), 0);
    EXPECT_TRUE(eventually([&] { return roundTrip(4, 2000) == 4; }));
    EXPECT_EQ(mountd.sessionsAccepted(), sessions);
}

// The turn holder writes at most 16 waiting frames of others, each of 64 KiB at most; a frame
// past either bound is written by its own sender.
TEST_F(SendTurn, OnlyAFewSmallFramesAreWrittenForOthers) {
    struct Row {
        const char* name;
        size_t waiting;
        size_t payloadBytes;
        int handed;
    };
    const Row rows[] = {{"17 small frames", 17, 16, 16},
                        {"a frame just under 64 KiB", 1, (64u << 10) - 512, 1},
                        {"a frame over 64 KiB", 1, (64u << 10) + 1, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<int> handed{0}, own{0};
        holdTurnFor(row.waiting, [&](const std::string& text, bool forAnother) {
            EXPECT_EQ(text.size() <= (64u << 10), row.payloadBytes < (64u << 10));
            ++(forAnother ? handed : own);
            return WriteFault::Write;
        });
        std::vector<std::thread> senders;
        std::atomic<int> failed{0};
        for (size_t s = 0; s < row.waiting; ++s)
            senders.emplace_back([&, s] {
                Indexing::IcdFolderContentReq made = request(10 + s, std::string(row.payloadBytes, 'x'));
                if (router->sendObject(&made, true) != 0) ++failed;
            });
        for (std::thread& t : senders) t.join();
        holder.join();
        router->setFrameWriteHook(nullptr);
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(holderResult.load(), 0);
        EXPECT_EQ(handed.load(), row.handed);
        EXPECT_EQ(own.load(), int(row.waiting) - row.handed);
    }
}
