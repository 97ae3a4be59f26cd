// An answer that comes after its wait ran out, or comes twice, never answers the object's next
// request: the object drops its session and every later request fails at its guard.
#include "IndexCacheFixture.h"

#include <atomic>
#include <future>

namespace indexcachetest {
namespace {

class InStep : public IndexCacheTest {
protected:
    InStep() { useFastClock(); }   // the 600-s wait: 300 ms

    // The first is-in-cache request gets `first` (more than one answer, or held back until
    // `release`); every later request: not in the cache. `sent` is set once `first` went.
    void answerFirstCheck(std::vector<int32_t> first, std::shared_future<void> release) {
        peer.onRequest([this, first, release](PeerSession& s, const Received& r) {
            if (r.id() != rymsg::CacheIsInCacheAux) return;   // a pull: no answer needed here
            FSIIsInCacheRep answer;
            if (answered_++ > 0) return s.send(rymsg::CacheIsInCacheReply, answer);
            release.wait();
            // The client may have dropped the session meanwhile: what it must do.
            s.answerUnlessDropped([&] {
                for (int32_t a : first) {
                    answer.answer = uint64_t(uint32_t(a));
                    s.send(rymsg::CacheIsInCacheReply, answer);
                }
            });
            sent_.set_value();
        });
    }
    size_t requestsOf(uint32_t id) {
        size_t n = 0;
        for (const auto& r : peer.requests()) n += r->id() == id;
        return n;
    }

    std::atomic<int> answered_{0};
    std::promise<void> sent_;
};

TEST_F(InStep, ALateAnswerNeverAnswersTheNextCheckOrPull) {
    std::promise<void> release;
    answerFirstCheck({1}, release.get_future().share());
    std::unique_ptr<RemoteIndexCache> rc = cache();
    EXPECT_EQ(-1, rc->check(2, 11, 5));
    EXPECT_TRUE(capture.contains("check index request timed out"));
    release.set_value();
    sent_.get_future().wait();
    // The late "in cache" must not be the second check's answer, nor the pull's.
    EXPECT_EQ(-1, rc->check(2, 11, 5));
    EXPECT_EQ(-1, rc->pull(dir.path().c_str(), 2, 11, 5, 9, 0, nullptr, nullptr));
    EXPECT_FALSE(capture.contains("unexpected msg type"));
    EXPECT_FALSE(rc->isAttached());
    EXPECT_EQ(1u, requestsOf(rymsg::CacheIsInCacheAux));
    // A new object asks again and gets its own answer.
    EXPECT_EQ(0, cache()->check(2, 11, 5));
}

TEST_F(InStep, AnAnswerTwiceIsNotTheNextChecksAnswer) {
    std::promise<void> now;
    now.set_value();
    answerFirstCheck({1, 1}, now.get_future().share());
    std::unique_ptr<RemoteIndexCache> rc = cache();
    EXPECT_EQ(1, rc->check(2, 11, 5));
    sent_.get_future().wait();   // on loopback the second answer now waits on the session
    EXPECT_EQ(-1, rc->check(2, 11, 5));
    EXPECT_FALSE(rc->isAttached());
}

// Answers in step keep the session: request after request of one object goes over the one
// session it attached (a needless drop would show as a second session).
TEST_F(InStep, AnswersInStepKeepTheOneSession) {
    std::promise<void> now;
    now.set_value();
    answerFirstCheck({1}, now.get_future().share());
    std::unique_ptr<RemoteIndexCache> rc = cache();
    EXPECT_EQ(1, rc->check(2, 11, 5));
    sent_.get_future().wait();
    EXPECT_EQ(0, rc->check(2, 11, 5));
    EXPECT_EQ(0, rc->check(2, 11, 5));
    EXPECT_TRUE(rc->isAttached());
    EXPECT_EQ(1u, peer.sessions());
}

} // namespace
} // namespace indexcachetest
