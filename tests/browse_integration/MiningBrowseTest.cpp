// The content-mining route: the mining service launched on the machine of the mining
// configuration, SharePoint member-server browses answered from the request, the reconnect
// after a failed send, the resubmitted launch of a power-managed machine, and the merge of
// mining configurations before a cached client browses a new request.
#include "BrowseFixture.h"

#include "sim/SecuredRequests.h"
#include "site/I2Utils.h"
#include "site/RYClient.h"

#include <gtest/gtest.h>

namespace {

using namespace browsetest;
using namespace databrowse;
using sim::BrowseServicePeer;

// Both ids go into every answer of initialiseMining: this one into the entity (field 3), the other
// into the client object (field 9). The fixture's client table gives flag 0x2 to this one alone,
// so the outcome of a browse shows whose flags were looked up.
const int kEntityClient = 21;   // has the member-servers bit
const int kObjectClient = 31;

// The selectors become fields 6 and 8 of the selection item. A negative value leaves the field
// unset, which is not the same as 0: an explicit 0 is a selector value of its own in the cases
// below.
struct Selection {
    int64_t itemType;
    int64_t first;    // -1: not set
    int64_t second;   // -1: not set
};

// Takes the place of a response list. A response without a result object (field 9) is noted as an
// empty string, so an error response still counts as one delivery.
struct Collector : IdxBrowseClientResp {
    bool processResp(KZMessageBase* response) override {
        results.push_back(response->findobject(9) ? response->findobject(9)->getstring(1) : "");
        return true;
    }
    std::vector<std::string> results;
};

// The chain relies on getobject to create what is absent: the tests also call it on a
// default-constructed request. Reads that must show absence use findobject or isset instead.
MiningConfig* miningOf(BrowseRequest& r) {
    return r.getobject<BrowseAdvancedOptions>(11)->getobject<BrowseAdvancedConfig>(6)->getobject<MiningConfig>(13);
}

// Appends without looking for an entry of the same type or name, so calling it twice leaves two
// entries in call order. The duplicate case below depends on that.
void addFlag(BrowseRequest& r, int64_t type, const std::string& name, const std::string& value) {
    AdditionalFlag flag;
    flag.setint64(1, type);
    flag.setstring(2, name);
    flag.setstring(6, value);
    r.getobject<BrowseAdvancedOptions>(11)
        ->getobject<BrowseAdvancedConfig>(6)
        ->getobject<AdditionalFlags>(1)
        ->getlist<AdditionalFlag>(6)
        ->push_back(flag);
}

// Serialises a whole response whose result name (field 9, then 1) is the key. The text becomes the
// value of a flag, so a test that finds the key in a delivered response knows which flag entry it
// was parsed from.
std::string membersAnswer(const std::string& key) {
    BrowseResponse answer = BrowseServicePeer::response(0);
    answer.getobject<BrowseResult>(9)->setstring(1, key);
    std::string text;
    answer.serialize(text);
    return text;
}

// Adds a third simulated machine beside the central and media servers of the base fixture, with
// two services on it. Its log tells which service was launched, and each service peer tells what
// it was sent.
class MiningBrowse : public BrowseTest {
protected:
    MiningBrowse()
        : miner("simminer"), liveService(miner, "LiveBrowseServer", true, true),
          sharePoint(miner, "RYAppMinningIdxService", true, true) {
        miner.setProtocolVersion(0x1002);
        rysite::ClientRecord entity;
        entity.clientId = kEntityClient;
        entity.specialFlags = 0x2;
        rysite::ClientTable::instance().put("spentity", entity);
        rysite::ClientRecord object;
        object.clientId = kObjectClient;
        rysite::ClientTable::instance().put("spobject", object);
    }
    // The server stops first because the service scripts run on its threads and use the peers,
    // which are destroyed after this body. The online hook and the client table are shared by the
    // whole process, so what a test put there must go before the next one runs.
    ~MiningBrowse() override {
        miner.server().Stop();
        I2::Utils::setVmOnlineHook(nullptr);
        rysite::ClientTable::instance().erase("spentity");
        rysite::ClientTable::instance().erase("spobject");
    }

    // A mining request of the application type, with a selection when given.
    void initialiseMining(IdxBrowseClient& client, int64_t appType, const Selection* selection = nullptr,
                          bool secured = false, std::function<void(BrowseRequest&)> more = nullptr,
                          IdxBrowseClientResp* callback = nullptr) {
        // Runs when the client's request reaches the router. The capture copies the selection
        // pointer, not the Selection, so the caller's object must live until Initialize below has
        // returned.
        router.push([=](const KZMessageBase& q) {
            BrowseRequest answer = router.initialisedV2(q);
            answer.getobject<RyEntities::GenericEntity>(3)->setint64(47, kEntityClient);
            answer.getobject<RyEntities::ClientEntity>(9)->setint64(0, kObjectClient);
            MiningConfig* mining = miningOf(answer);
            mining->setint64(2, appType);
            mining->getobject<MiningServer>(4)->setstring(13, miner.mangledName());
            if (selection) {
                MiningSelectionItem* item = mining->getobject<MiningSelection>(7)->getobject<MiningSelectionItem>(6);
                item->setint64(7, selection->itemType);
                if (selection->first >= 0) item->setint64(6, selection->first);
                if (selection->second >= 0) item->setint64(8, selection->second);
            }
            // Runs after the standard fields, so a test can override them, and before the
            // wrapping, so a secured request contains its changes as well.
            if (more) more(answer);
            std::shared_ptr<KZMessageBase> out(secured ? sim::makeSecured(answer).clone() : answer.clone());
            return sim::BrowseRouterPeer::Answer{out};
        });
        // ASSERT_EQ returns from the function it stands in, so this helper has to stay void. A
        // failure here ends the helper and marks the test as failed, but the test body carries on.
        ASSERT_EQ(client.Initialize(callerRequest(), callback, 2000), 0);
    }

    // The detail of each entry is the launch request as XML. The exact match leaves out refused
    // launches, whose entries begin with "refused launch". The log grows through a whole test, so
    // callers compare counts from before and after.
    std::vector<std::string> launched(const std::string& service) {
        std::vector<std::string> texts;
        for (const sim::LogEntry& e : miner.log().entries())
            if (e.attach == "launch " + service) texts.push_back(e.detail);
        return texts;
    }
    // Matches by prefix, so refusals count whichever service was asked for. Adding the comparison
    // adds 1 or 0.
    size_t refused() {
        size_t n = 0;
        for (const sim::LogEntry& e : miner.log().entries()) n += e.attach.rfind("refused launch", 0) == 0;
        return n;
    }

    // Declared before the two services because they are constructed on it, and so destroyed after
    // them.
    sim::PeerServer miner;
    BrowseServicePeer liveService;
    BrowseServicePeer sharePoint;
};

TEST_F(MiningBrowse, GoesToTheServiceOfItsConfigurationLaunchedOnceOnTheMiningMachine) {
    // Item type 3 instead of the 6 that the member-server cases use. With application type 78 its
    // presence alone moves the browse from LiveBrowseServer to the other service.
    const Selection notMembers{3, 5, -1};
    struct Case {
        const char* name;
        int64_t appType;
        const Selection* selection;
        bool secured;
        const char* service;
    };
    const Case cases[] = {
        {"mining", 12, nullptr, false, "LiveBrowseServer"},
        {"secured mining", 12, nullptr, true, "LiveBrowseServer"},
        {"SharePoint without a selection", 78, nullptr, false, "LiveBrowseServer"},
        {"SharePoint selection of other items", 78, &notMembers, false, "RYAppMinningIdxService"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrowseServicePeer& peer = std::string(c.service) == "LiveBrowseServer" ? liveService : sharePoint;
        // One script serves one connection, and this one answers two requests in a row, so both
        // browses of a case can run over the same attached service.
        peer.pushScript({BrowseServicePeer::expectRequest(),
                         BrowseServicePeer::sendAll(BrowseServicePeer::resultStream(2, 1, {"k"})),
                         BrowseServicePeer::end(), BrowseServicePeer::expectRequest(), BrowseServicePeer::end(),
                         BrowseServicePeer::silence()});
        // Three of the four rows share liveService, and requests and launches add up over the
        // loop, so each row checks only the growth since this point.
        size_t before = peer.requests().size();
        size_t launchesBefore = launched(c.service).size();
        IdxBrowseClient client;
        initialiseMining(client, c.appType, c.selection, c.secured);
        IdxBrowseClientReq perCall;
        perCall.path = "/site";
        BrowseResponseList list;
        ASSERT_EQ(client.Browse(&perCall, &list), 0);
        // The service's stream goes through the browse's receive loop: results, then the end.
        ASSERT_EQ(list.getlist<BrowseResponse>(1)->size(), 2u);
        EXPECT_EQ(itemsOf(list.getlist<BrowseResponse>(1)->at(0)), 2u);
        EXPECT_EQ(list.getlist<BrowseResponse>(1)->at(1).getint64(1), 5);
        BrowseResponseList second;
        ASSERT_EQ(client.Browse(&perCall, &second), 0);

        auto launches = launched(c.service);
        ASSERT_EQ(launches.size(), launchesBefore + 1) << "the second browse reuses the attached service";
        std::unique_ptr<KZMessageBase> launch(KZMessageBase::createFromXml(launches.back()));
        ASSERT_TRUE(launch);
        EXPECT_EQ(launch->getstring(1), miner.mangledName());
        EXPECT_EQ(launch->getstring(13), "");
        EXPECT_EQ(launch->getint64(17), 1);
        auto sent = peer.requests();
        ASSERT_EQ(sent.size(), before + 2);
        // The form of the router's answer is kept on the way to the service: a secured answer goes
        // out under the secured tag, a plain one under the plain tag.
        EXPECT_EQ(sent.back()->getTagID(), c.secured ? SecuredBrowseRequest::Tag : BrowseRequest::Tag);
    }
    // Nothing on this route reaches the media server, whichever service the configuration picks.
    EXPECT_TRUE(indexServer.requests().empty());
}

TEST_F(MiningBrowse, MemberServersOfAClientWithTheBitAreAnsweredFromTheRequest) {
    // Only the entity's client has the member-servers bit: the selectors pick whose flags count.
    struct Case {
        const char* name;
        Selection selection;
        bool answered;
    };
    // The rows vary the selectors with item type 6, then keep the entity selector and change the
    // type. {6, -1, 4} shows that the second selector counts when the first is unset; {3, 5, -1}
    // shows that the client's bit is not enough without the item type.
    const Case cases[] = {
        {"first selector 0: the client object", {6, 0, -1}, false},
        {"first selector 5: the entity", {6, 5, -1}, true},
        {"no selector: the client object", {6, -1, -1}, false},
        {"second selector only: the entity", {6, -1, 4}, true},
        {"other items of the entity", {3, 5, -1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t launchesBefore = launched("RYAppMinningIdxService").size();
        IdxBrowseClient client;
        // The ready answer is in the request for every row, so only the selection decides whether
        // it is used.
        initialiseMining(client, 78, &c.selection, false, [](BrowseRequest& r) {
            addFlag(r, 8, "SP_FLAGS_ENABLED", membersAnswer("members"));
        });
        BrowseResponseList list;
        IdxBrowseClientReq perCall;
        // Browse returns 1 when the answer came out of the request itself and 0 when the service
        // carried the browse to its end. Only the second way adds a launch.
        EXPECT_EQ(client.Browse(&perCall, &list), c.answered ? 1 : 0);
        EXPECT_EQ(launched("RYAppMinningIdxService").size(), launchesBefore + (c.answered ? 0 : 1));
        if (c.answered) {
            ASSERT_EQ(list.getlist<BrowseResponse>(1)->size(), 1u);
            EXPECT_EQ(list.getlist<BrowseResponse>(1)->at(0).findobject(9)->getstring(1), "members");
        }
    }
}

TEST_F(MiningBrowse, TheLastMemberServersFlagOfType8IsTheAnswer) {
    // This selection passes the member-servers check in every row, so the results differ only by
    // the flags and by where the response is delivered.
    const Selection members{6, 5, -1};
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, std::string>> flags;   // type, answer key
        bool withList;
        int result;
        std::string answer;   // the delivered result key; "error" for the error response
    };
    // In the first row both entries match and the later one, "second", is delivered. In the second
    // row the name matches but type 7 does not, so the result is -1 with an error response. The
    // last two rows repeat a hit and a miss without a list.
    const Case cases[] = {
        {"two entries: the second wins", {{8, "first"}, {8, "second"}}, true, 1, "second"},
        {"type 7 does not match", {{7, "typed7"}}, true, -1, "error"},
        {"no list: the callback", {{8, "only"}}, false, 1, "only"},
        {"no list, no match: the callback", {}, false, -1, "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector callback;
        IdxBrowseClient client;
        initialiseMining(client, 78, &members, false, [&c](BrowseRequest& r) {
            for (const auto& f : c.flags) addFlag(r, f.first, "SP_FLAGS_ENABLED", membersAnswer(f.second));
            // Added last in every row, with the matching type but another name. If the name were
            // not compared, this entry would be the last of type 8 and the key "other" would be
            // delivered.
            addFlag(r, 8, "OTHER_FLAG", membersAnswer("other"));
        }, c.withList ? nullptr : &callback);
        BrowseResponseList list;
        IdxBrowseClientReq perCall;
        EXPECT_EQ(client.Browse(&perCall, c.withList ? &list : nullptr), c.result);
        if (c.withList) {
            ASSERT_EQ(list.getlist<BrowseResponse>(1)->size(), 1u);
            const BrowseResponse& got = list.getlist<BrowseResponse>(1)->at(0);
            if (c.answer == "error") {
                EXPECT_EQ(errorCodes(&got), std::vector<int64_t>{1});
            } else {
                EXPECT_EQ(got.findobject(9)->getstring(1), c.answer);
            }
        } else {
            // A miss reaches the callback as well: one response arrives in both rows. Its text is
            // compared only for a hit, since the error response is not identified by a result
            // name.
            ASSERT_EQ(callback.results.size(), 1u);
            if (c.answer != "error") {
                EXPECT_EQ(callback.results[0], c.answer);
            }
        }
    }
    // A miss does not fall back to the service either; the two failing rows launch nothing.
    EXPECT_TRUE(launched("RYAppMinningIdxService").empty());
}

TEST_F(MiningBrowse, AFailedSendReconnectsFailsTheBrowseAndTheNextBrowseSendsWithoutALaunch) {
    // The first connection takes one request and is closed, which loses the first browse. The
    // second script serves the connection that the reconnect makes.
    liveService.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::close()});
    liveService.pushScript({BrowseServicePeer::expectRequest(), BrowseServicePeer::end(), BrowseServicePeer::silence()});
    IdxBrowseClient client;
    initialiseMining(client, 12);
    IdxBrowseClientReq perCall;
    BrowseResponseList lost;
    EXPECT_NE(client.Browse(&perCall, &lost), 0) << "the service went away mid-browse";
    ASSERT_EQ(launched("LiveBrowseServer").size(), 1u);

    // The mining route does not empty the caller's list: each browse gets a fresh one here.
    BrowseResponseList list;
    // The second browse finds the connection gone when it sends. It launches the service again, so
    // the launches go from 1 to 2, but returns -1 with error code 6, and the service still counts
    // one request.
    EXPECT_EQ(client.Browse(&perCall, &list), -1);
    EXPECT_EQ(launched("LiveBrowseServer").size(), 2u) << "one reconnect";
    ASSERT_EQ(list.getlist<BrowseResponse>(1)->size(), 1u);
    EXPECT_EQ(errorCodes(&list.getlist<BrowseResponse>(1)->at(0)), std::vector<int64_t>{6});
    EXPECT_EQ(liveService.requests().size(), 1u) << "the failed request is not resent";

    // The third browse uses the connection left by that reconnect: launches stay at 2 while
    // requests go from 1 to 2.
    BrowseResponseList next;
    EXPECT_EQ(client.Browse(&perCall, &next), 0);
    EXPECT_EQ(launched("LiveBrowseServer").size(), 2u);
    EXPECT_EQ(liveService.requests().size(), 2u);
}

TEST_F(MiningBrowse, ARefusedLaunchIsSubmittedOnceMoreOnlyWhenThePowerManagedMachineIsOnline) {
    struct Case {
        const char* name;
        size_t refusals;
        bool online;
        int result;
        size_t launches;
    };
    // With one refusal and the machine online, the second attempt is accepted: result 0, one
    // launch. Offline there is no second attempt. With two refusals both attempts are used up and
    // no third follows, so the result is -1.
    const Case cases[] = {
        {"online: resubmitted", 1, true, 0, 1},
        {"offline: not resubmitted", 1, false, -1, 0},
        {"online, refused again", 2, true, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        // The hook is set again for each case, with that case's own answer. Its return value is
        // true throughout; the machine's state travels in the reference parameter.
        I2::Utils::setVmOnlineHook([&](const std::string& client, bool& online) {
            asked.push_back(client);
            online = c.online;
            return true;
        });
        miner.refuseLaunches(c.refusals);
        size_t refusedBefore = refused(), launchesBefore = launched("LiveBrowseServer").size();
        IdxBrowseClient client;
        initialiseMining(client, 12);
        IdxBrowseClientReq perCall;
        BrowseResponseList list;
        EXPECT_EQ(client.Browse(&perCall, &list), c.result);
        // The state is asked for exactly once, even when the resubmitted launch is refused too,
        // and by the host name rather than the mangled name used for launches.
        EXPECT_EQ(asked, std::vector<std::string>{miner.hostName()});
        // A refusal is used up only by an attempt. One refusal gives 1 online or offline; two
        // refusals online give min(2, 2) = 2.
        EXPECT_EQ(refused() - refusedBefore, std::min<size_t>(c.refusals, c.online ? 2 : 1));
        EXPECT_EQ(launched("LiveBrowseServer").size() - launchesBefore, c.launches);
        if (c.result != 0) {
            EXPECT_TRUE(list.getlist<BrowseResponse>(1)->empty()) << "a failed connect delivers nothing";
        }
        // Clears a refusal that a failing case may have left unused, so that it cannot hit the
        // first launch of the next case.
        miner.refuseLaunches(0);
    }
}

TEST_F(MiningBrowse, ANewRequestTakesTheStoredMiningServerAndScopeIds) {
    struct Case {
        const char* name;
        bool storedScope;
        bool newScope;
        std::vector<int64_t> newIds;
        bool scopeAfter;
        std::vector<int64_t> idsAfter;
    };
    // The new request decides whether there is a scope at all, and the stored one supplies the ids
    // if it has a scope: {9} becomes {1, 2} in the first row. In the last row there is nothing to
    // take over, so {9} stays.
    const Case cases[] = {
        {"both scopes: the stored ids", true, true, {9}, true, {1, 2}},
        {"no new scope: none", true, false, {}, false, {}},
        {"no stored scope: the new ids stay", false, true, {9}, true, {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdxBrowseClient client;
        initialiseMining(client, 12, nullptr, false, [&c](BrowseRequest& r) {
            if (c.storedScope) miningOf(r)->getobject<MiningScope>(5)->getint64list(34)->assign({1, 2});
        });
        BrowseRequest fresh;
        // Type and server both differ from what initialiseMining stored (12 and the miner), so the
        // checks below can tell which side each field came from: 33 is from the new request, the
        // server name from the stored one.
        miningOf(fresh)->setint64(2, 33);
        miningOf(fresh)->getobject<MiningServer>(4)->setstring(13, "elsewhere");
        // getobject would create the scope, so it is called only for the rows that want one;
        // otherwise "no new scope" could not be tested.
        if (c.newScope) miningOf(fresh)->getobject<MiningScope>(5)->getint64list(34)->assign(c.newIds.begin(), c.newIds.end());
        client.AddMiningRequestParams(fresh);

        const KZMessageBase* stored = client.getAdvOptions()->findobject(6)->findobject(13);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->getint64(2), 33) << "the new configuration replaces the stored one";
        EXPECT_EQ(stored->findobject(4)->getstring(13), miner.mangledName());
        ASSERT_EQ(stored->isset(5), c.scopeAfter);
        if (c.scopeAfter) {
            // findobject gives the untyped base. A typed scope takes over the fields of a copy,
            // which makes the id list readable and leaves the client's stored options as they are.
            MiningScope scope;
            scope.adoptFields(KZMessageBase(*stored->findobject(5)));
            EXPECT_EQ(*scope.getint64list(34), c.idsAfter);
        }
    }

    IdxBrowseClient plain;
    initialise(plain);
    BrowseRequest untouched;
    plain.AddMiningRequestParams(untouched);
    EXPECT_FALSE(untouched.isset(11)) << "a client without a mining request leaves the new request alone";
}

} // namespace
