/*
 * Plays a browse service by running a script of steps against each client session. serve picks the
 * script under the mutex, then runs its steps one by one without the lock, so steps can hand
 * requests to keep, which locks it and wakes the waiting callers. The static functions build steps
 * as closures that hold their own data; the paging variants differ in the Paging value they pass
 * to servePagesFrom, which does the work for them. Counters inside a step are shared by its
 * copies, so their limits hold across sessions.
 */
#include "sim/BrowseServicePeer.h"

#include "base/RyClock.h"

#include <atomic>
#include <chrono>
#include "net/WireMessageIds.h"
#include "xml/Indexing.h"

namespace sim {

using namespace databrowse;

BrowseServicePeer::BrowseServicePeer(PeerServer& server, const std::string& service, bool registerApart,
                                     bool onDemand)
    : server_(server) {
    if (onDemand)
        server.onOnDemand(service, [this](PeerSession& s) { serve(s); });
    else
        server.onService(service, [this](PeerSession& s) { serve(s); });
    // Independent of onDemand: a service launched on demand is entered in the host table too
    // unless the caller turns this off.
    if (registerApart) server.registerService(service);
}

BrowseServicePeer::~BrowseServicePeer() { server_.stop(); }

void BrowseServicePeer::pushScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.push_back(std::move(script));
}

void BrowseServicePeer::clearScripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
}

void BrowseServicePeer::setDefaultScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultScript_ = std::move(script);
}

std::vector<std::shared_ptr<KZMessageBase>> BrowseServicePeer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t BrowseServicePeer::sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
}

// Takes ownership of the request. It locks mutex_, so it must be called without that lock, as the
// steps do.
void BrowseServicePeer::keep(std::unique_ptr<KZMessageBase> request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.emplace_back(std::move(request));
    kept_.notify_all();
}

bool BrowseServicePeer::waitForRequests(size_t count, int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts everything kept since construction, so requests that came earlier satisfy it at once.
    // The result is false only when the time runs out with too few.
    return kept_.wait_for(lock, std::chrono::seconds(timeoutSec), [&] { return requests_.size() >= count; });
}

bool BrowseServicePeer::waitLiveAtMost(size_t count, int timeoutSec) {
    std::unique_lock<std::mutex> lock(mutex_);
    // This holds already before the first session starts, when live_ is 0; a caller that means to
    // see sessions end must first know that they began. Both waits share kept_, which is why its
    // notifiers wake all waiters: a single wake-up could go to the one whose condition is still
    // false.
    return kept_.wait_for(lock, std::chrono::seconds(timeoutSec), [&] { return live_ <= count; });
}

void BrowseServicePeer::serve(PeerSession& session) {
    Script script;
    // Counted while the session runs: what a client keeps open at once.
    struct Live {
        explicit Live(BrowseServicePeer& p) : peer(p) {}
        ~Live() {
            {
                std::lock_guard<std::mutex> lock(peer.mutex_);
                --peer.live_;
            }
            peer.kept_.notify_all();
        }
        BrowseServicePeer& peer;
    } live(*this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++sessions_;
        ++live_;
        if (!scripts_.empty()) {
            // A queued script is moved out and serves one session, while the default is copied and
            // stays for later ones.
            script = std::move(scripts_.front());
            scripts_.pop_front();
        } else {
            script = defaultScript_;
        }
    }
    // An empty script pushed on purpose lands here too: it gets these two steps, not the script
    // from setDefaultScript.
    if (script.empty()) script = {expectRequest(), end()};
    for (Step& step : script) {
        // Checked before each step, so the steps left after one that closed the session are
        // skipped.
        if (session.closed()) return;
        step(session, *this);
    }
}

BrowseServicePeer::Step BrowseServicePeer::expectRequest() {
    return [](PeerSession& s, BrowseServicePeer& peer) {
        std::unique_ptr<KZMessageBase> request = s.receiveMessageUntilGone();
        // A client that leaves here breaks the script, whereas the steps that loop over requests
        // take its going as their normal end.
        if (!request) throw ScriptError("the client sent no request");
        peer.keep(std::move(request));
    };
}

BrowseServicePeer::Step BrowseServicePeer::send(const KZMessageBase& message) {
    std::shared_ptr<KZMessageBase> copy(message.clone());
    return [copy](PeerSession& s, BrowseServicePeer&) { s.sendMessage(*copy); };
}

BrowseServicePeer::Step BrowseServicePeer::sendAll(std::vector<BrowseResponse> responses) {
    // The closure is copied along with the default script; the shared vector keeps the responses
    // from being copied for each session.
    auto shared = std::make_shared<std::vector<BrowseResponse>>(std::move(responses));
    return [shared](PeerSession& s, BrowseServicePeer&) {
        for (const BrowseResponse& r : *shared) s.sendMessage(r);
    };
}

BrowseServicePeer::Step BrowseServicePeer::end() { return send(response(5)); }

BrowseServicePeer::Step BrowseServicePeer::sleepSeconds(int seconds) {
    // Widened before multiplying, as more than 2147483 seconds in milliseconds would overflow a
    // 32-bit int.
    return [seconds](PeerSession&, BrowseServicePeer&) { ryclock::sleepMs(int64_t(seconds) * 1000); };
}

BrowseServicePeer::Step BrowseServicePeer::requestUpload(const std::string& folder, const std::string& name,
                                                         const std::string& destination) {
    return [folder, name, destination](PeerSession& s, BrowseServicePeer&) {
        // This step only asks; the file is taken by a receiveUpload step placed after it in the
        // script.
        KZMessageBase request(0x642e9944u);
        request.setstring(1, folder);
        request.setstring(5, destination);
        request.setstring(9, name);
        s.sendMessage(request);
    };
}

BrowseServicePeer::Step BrowseServicePeer::receiveUpload(const std::string& root) {
    return [root](PeerSession& s, BrowseServicePeer&) { s.receiveFile(root, 600); };
}

BrowseServicePeer::Step BrowseServicePeer::pushDownload(const std::string& localFolder, const std::string& name,
                                                        const std::string& remoteFolder) {
    return [localFolder, name, remoteFolder](PeerSession& s, BrowseServicePeer&) {
        s.sendMessage(response(8));
        s.sendFile(localFolder, name, remoteFolder);
    };
}

BrowseServicePeer::Step BrowseServicePeer::streamEachRequest(std::shared_ptr<const std::vector<std::string>> texts) {
    return [texts](PeerSession& s, BrowseServicePeer&) {
        const BrowseResponse endResponse = response(5);
        // These requests are read but not kept, so requests() and waitForRequests do not see them.
        while (s.receiveMessageUntilGone()) {
            for (const std::string& text : *texts) s.sendXml(Tag_BrowseResponse, text);
            s.sendMessage(endResponse);
        }
    };
}

BrowseServicePeer::Step BrowseServicePeer::servePages(std::shared_ptr<const std::vector<BrowseData>> items,
                                                      size_t perResponse, FarPages far) {
    return servePagesFrom(std::move(items), perResponse, Paging().answeringFar(far));
}

BrowseServicePeer::Step BrowseServicePeer::repeatFirstPage(std::shared_ptr<const std::vector<BrowseData>> items,
                                                          size_t perResponse, size_t times, FarPages far) {
    // The budget of `times` is created when the step is built, not when it runs: sessions running
    // copies of this step draw on one count, and a newly built step starts its own.
    return servePagesFrom(std::move(items), perResponse,
                          Paging::forRequests(Paging::RepeatFirst, times).answeringFar(far));
}

BrowseServicePeer::Step BrowseServicePeer::cyclePages(std::shared_ptr<const std::vector<BrowseData>> items,
                                                     size_t perResponse, size_t times, FarPages far) {
    return servePagesFrom(std::move(items), perResponse, Paging::forRequests(Paging::Wrap, times).answeringFar(far));
}

BrowseServicePeer::Step BrowseServicePeer::servePagesRefusingPastEnd(std::shared_ptr<const std::vector<BrowseData>> items,
                                                                    size_t perResponse, int64_t errorCode) {
    // With requestsLeft and farLeft left null, this kind has no request budget and no special far
    // pages.
    Paging paging;
    paging.kind = Paging::RefusePastEnd;
    paging.errorCode = errorCode;
    return servePagesFrom(std::move(items), perResponse, paging);
}

BrowseServicePeer::Step BrowseServicePeer::servePagesFrom(std::shared_ptr<const std::vector<BrowseData>> items,
                                                          size_t perResponse, Paging paging) {
    return [items, perResponse, paging](PeerSession& s, BrowseServicePeer& peer) {
        const BrowseResponse endResponse = response(5);
        while (std::unique_ptr<KZMessageBase> request = s.receiveMessageUntilGone()) {
            // A version-1 request holds its queries in field 136.
            const KZObjectList* queries = request->findobjectlist(request->getTagID() == Indexing::Tag_BrowseReq ? 136 : 12);
            // Only the first query counts. If it, its field 8 or the paging object in there is
            // missing, first and size stay 0 and the client gets just the end. Both are read
            // before keep takes the request away.
            const KZMessageBase* data = queries && !queries->empty() ? queries->at(0).findobject(8) : nullptr;
            const KZMessageBase* pagingAsked = data ? data->findobject(2) : nullptr;
            int64_t first = pagingAsked ? pagingAsked->getint64(2) : 0;
            int64_t size = pagingAsked ? pagingAsked->getint64(3) : 0;
            peer.keep(std::move(request));
            // Tests whether first + size - 1 lies beyond `past`, rearranged so that a huge first
            // cannot overflow. With past 99 and size 50 the limit is 50: first 50 ends at item 99
            // and is served normally, first 51 is far. The size > 0 test must come first, since
            // size 0 would push the subtraction past INT64_MAX when `past` has its default.
            if (paging.farLeft && size > 0 && first > paging.far.past - (size - 1)) {
                size_t left = paging.farLeft->load();
                // Claims one use without going below zero, which a plain decrement could do when
                // sessions race for the last one. A failed exchange reloads left, so left > 0
                // afterwards means this request got its slot.
                while (left > 0 && !paging.farLeft->compare_exchange_weak(left, left - 1)) {
                }
                if (left > 0) {
                    if (paging.far.answer == FarPages::Drop) return s.drop();
                    if (paging.far.answer == FarPages::Silent) return silence()(s, peer);
                    if (paging.far.answer == FarPages::Cut) {
                        BrowseResponse page = response(0);
                        std::vector<BrowseData>* list = page.getobject<BrowseResult>(9)->getlist<BrowseData>(6);
                        // Takes items from the start of the whole list, whatever page was asked
                        // for, and no end response follows before the drop.
                        list->assign(items->begin(),
                                     items->begin() + static_cast<std::ptrdiff_t>(std::min(items->size(), perResponse)));
                        s.sendMessage(page);
                        return s.drop();
                    }
                    // Reached for Empty: size 0 makes the page below hold no items, so only the
                    // end is sent.
                    size = 0;
                }
            }
            if (paging.requestsLeft) {
                // Not paging: the first page (or the page round again) while requests are left,
                // then nothing.
                size_t left = paging.requestsLeft->load();
                // An Empty far page also comes through here and uses up one of the counted
                // requests.
                while (left > 0 && !paging.requestsLeft->compare_exchange_weak(left, left - 1)) {
                }
                if (left == 0) size = 0;
                // The test for an empty list also keeps the modulo below from dividing by zero.
                // With 10 items, first 18 becomes 8, and a page of 5 then holds items 8 and 9
                // only: a page is cut at the end of the list, not continued from its start.
                if (paging.kind == Paging::RepeatFirst || items->empty()) first = 0;
                else if (first > 0) first %= static_cast<int64_t>(items->size());
            }
            // With 10 items, first 9 is served and first 10 is refused. First 0 is never refused,
            // so an empty list still answers its first page with a plain end.
            if (paging.kind == Paging::RefusePastEnd && first > 0 && static_cast<uint64_t>(first) >= items->size()) {
                s.sendMessage(response(3, paging.errorCode));
                s.sendMessage(endResponse);
                continue;
            }
            // A negative first yields no items. With 10 items, first 8 and size 5, at is 8 and end
            // is 10, so two items go out.
            size_t at = first < 0 ? items->size() : std::min(items->size(), static_cast<size_t>(first));
            const size_t end = size <= 0 ? at : std::min(items->size(), at + static_cast<size_t>(size));
            // Needs perResponse of at least 1, because only the inner loop moves `at` towards
            // `end`.
            while (at < end) {
                BrowseResponse page = response(0);
                BrowseResult* result = page.getobject<BrowseResult>(9);
                result->setstring(1, "failed");
                std::vector<BrowseData>* list = result->getlist<BrowseData>(6);
                for (size_t n = 0; at < end && n < perResponse; ++n) list->push_back((*items)[at++]);
                s.sendMessage(page);
            }
            s.sendMessage(endResponse);
        }
    };
}

BrowseServicePeer::Step BrowseServicePeer::endEachRequest() {
    return [](PeerSession& s, BrowseServicePeer& peer) {
        const BrowseResponse endResponse = response(5);
        while (std::unique_ptr<KZMessageBase> request = s.receiveMessageUntilGone()) {
            peer.keep(std::move(request));
            s.sendMessage(endResponse);
        }
    };
}

BrowseServicePeer::Step BrowseServicePeer::close() {
    return [](PeerSession& s, BrowseServicePeer&) { s.drop(); };
}

BrowseServicePeer::Step BrowseServicePeer::halfClose() {
    return [](PeerSession& s, BrowseServicePeer&) { s.halfClose(); };
}

BrowseServicePeer::Step BrowseServicePeer::lateRest(std::vector<BrowseResponse> rest) {
    auto shared = std::make_shared<std::vector<BrowseResponse>>(std::move(rest));
    return [shared](PeerSession& s, BrowseServicePeer& peer) {
        std::unique_ptr<KZMessageBase> next = s.receiveMessageUntilGone();
        // Dropping marks the end for serve as well, which then runs no further steps.
        if (!next) return s.drop();   // the client went: the script ends here
        peer.keep(std::move(next));
        // The request just taken only triggers the overdue rest; its own answer has to come from a
        // later step.
        s.answerUnlessDropped([&] {
            for (const BrowseResponse& r : *shared) s.sendMessage(r);
            s.sendMessage(response(5));
        });
    };
}

BrowseServicePeer::Step BrowseServicePeer::silence() {
    return [](PeerSession& s, BrowseServicePeer& peer) {
        for (;;) {
            uint32_t other = 0;
            // A null message ends the step in either case; `other` tells a disconnect request,
            // which is owed a reply, from a client that is simply gone.
            std::unique_ptr<KZMessageBase> message = s.receiveMessageUntilGone(&other);
            if (!message) {
                // A disconnect request of the client arrives as a control frame.
                if (other == rymsg::SessionDisconnect) s.network().ReplyDisconnect(5);
                return;
            }
            peer.keep(std::move(message));
        }
    };
}

std::vector<BrowseResponse> BrowseServicePeer::resultStream(size_t items, size_t responses,
                                                            const std::vector<std::string>& keys) {
    // At least one response is made, so the items below have somewhere to go. The stream holds no
    // end response; the script adds that itself.
    std::vector<BrowseResponse> out(responses == 0 ? 1 : responses);
    for (size_t r = 0; r < out.size(); ++r) {
        out[r].setint64(1, 0);
        // Keys go by response, not by item: keys A and B over three responses give A, B, A.
        out[r].getobject<BrowseResult>(9)->setstring(1, keys.empty() ? std::string() : keys[r % keys.size()]);
    }
    for (size_t i = 0; i < items; ++i) {
        BrowseData item;
        item.setstring(13, "/data/folder/file" + std::to_string(i));
        item.setstring(5, "file" + std::to_string(i));
        item.setint64(3, int64_t(i) * 10);
        item.setint64(2, 1700000000 + int64_t(i));
        // Spreads the items evenly and in order: 5 items over 2 responses put items 0 to 2 in the
        // first and 3 and 4 in the second. With fewer items than responses some stay empty, as 2
        // items over 4 fill only the first and third.
        out[i * out.size() / (items ? items : 1)].getobject<BrowseResult>(9)->getlist<BrowseData>(6)->push_back(item);
    }
    return out;
}

BrowseResponse BrowseServicePeer::response(int64_t type, int64_t errorCode) {
    BrowseResponse r;
    r.setint64(1, type);
    // Code 0 adds no error entry; response(3, 7) carries one with code 7 and the text "error 7".
    if (errorCode != 0) {
        BrowseError error;
        error.setint64(1, errorCode);
        error.setstring(2, "error " + std::to_string(errorCode));
        r.getlist<BrowseError>(7)->push_back(error);
    }
    return r;
}

} // namespace sim
