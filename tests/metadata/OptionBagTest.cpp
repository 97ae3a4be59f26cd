// The option bag: its defaults, the typed accessors' failures, the central-server name asked
// until it once answers, one job client per bag, and its own container tree.
#include "Indexing/Metadata/JobInfoMetadataManagerPrivate.h"
#include "Indexing/Metadata/JobInfoMetadataOptionBag.h"
#include "config/ConfigStore.h"
#include "log/RyLogBackend.h"
#include "site/JobManager.h"

#include <gtest/gtest.h>

using namespace JobInfoMetadataOption;

namespace {
// An error without details reads as 0, just like a success, so only a non-zero number tells which
// failure came back.
long number(const COzError& err) { return err.details() ? err.details()->number : 0; }
} // namespace

TEST(OptionBag, ConstructorWritesTheOptionsWithTheirDefaults) {
    // The numbers all differ, so swapped arguments would show: the log job id 5 comes before the
    // job id 7.
    CJobInfoMetadataOptionBag bag("ms1", "tok", 5, 7, 2, 3, 100, 4);
    EXPECT_EQ(19u, bag.allKeys().size());
    EXPECT_EQ(7u, bag.GetJobID());
    EXPECT_EQ(5u, bag.GetLogJobID());
    EXPECT_EQ(2u, bag.GetOrbgridID());
    EXPECT_EQ(3u, bag.GetSubclientID());
    EXPECT_EQ(100u, bag.GetFromTime());
    EXPECT_EQ(4u, bag.GetCopyPrecedence());
    EXPECT_EQ(0u, bag.GetLastErrorCode());
    EXPECT_EQ("ms1", bag.GetSpoolNode());
    EXPECT_EQ("tok", bag.GetJobToken());
    EXPECT_EQ("", bag.GetDelimiterStr());
    EXPECT_EQ("", bag.GetTargetPath());
    EXPECT_FALSE(bag.GetBool(idJobInfoMetadataInitialized));
    EXPECT_FALSE(bag.GetBool(idJobInfoMetadataCreatedTempTargetPath));
    // `GetBool` also gives false for a key that was never written, so the two checks above can't
    // prove the defaults exist. Reading this key by its literal text does, and pins that text as
    // well.
    std::string raw;
    EXPECT_FALSE(bag.Read("JobInfoMetadataCreateTempTargetPath", raw).IsError()) << "the key has no 'd'";

    CJobInfoMetadataOptionBag noToken("ms2", 5, 7, 2, 3, 0, 0), empty;
    EXPECT_EQ("", noToken.GetJobToken());
    EXPECT_EQ(0u, empty.GetJobID());
    EXPECT_TRUE(empty.rootContainer);
    EXPECT_EQ(8u, CJobInfoMetadataManagerPrivate("m", "t", 1, 8, 2, 3, 0, 0).optionBag->GetJobID());
}

TEST(OptionBag, NullAndUnknownKeysFailQuietlyForGettersAndLoudlyForSetters) {
    rylog::Capture log;
    CJobInfoMetadataOptionBag bag;
    COzError err = bag.SetValue(nullptr, 5);
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(1, number(err));
    EXPECT_TRUE(bag.SetString(nullptr, std::string("x")).IsError());
    EXPECT_TRUE(bag.SetBool(nullptr, true).IsError());
    EXPECT_EQ(19u, bag.allKeys().size()) << "nothing written for a null key";

    EXPECT_EQ(0u, bag.GetValue(nullptr));
    EXPECT_TRUE(log.contains("Invalid bag item input"));
    // A getter can't return an error: an unknown key gives 0, an empty string or false, just as a
    // stored value might, and the log tells them apart. Each of these three reads logs one line,
    // hence the count of 3.
    EXPECT_EQ(0u, bag.GetValue("NeverWritten"));
    EXPECT_EQ("", bag.GetString("NeverWritten"));
    EXPECT_FALSE(bag.GetBool("NeverWritten"));
    EXPECT_EQ(3u, log.count("Failed to read bag item [NeverWritten]"));

    EXPECT_FALSE(bag.SetString("c", 'A').IsError());
    EXPECT_EQ(65u, bag.GetValue("c")) << "a character is stored as its code";
    EXPECT_FALSE(bag.SetLastErrorCode(1627).IsError());
    EXPECT_EQ(1627u, bag.GetLastErrorCode());
}

TEST(OptionBag, HelmhostNameIsAskedAgainOnlyAfterAFailure) {
    rylog::Capture log;
    // One bag serves all three steps because it holds the remembered name: the empty answer is not
    // kept, so the second call asks again, while the third must ignore the changed setting.
    CJobInfoMetadataOptionBag bag;
    {
        ryconfig::ScopedValue none("Platform4", "sHelmkeeperHostName", "");
        EXPECT_EQ("", bag.GetHelmhostName());
        EXPECT_TRUE(log.contains("Error obtaining Helmhost name from registry"));
    }
    {
        ryconfig::ScopedValue first("Platform4", "sHelmkeeperHostName", "hq-one");
        EXPECT_EQ("hq-one", bag.GetHelmhostName());
    }
    ryconfig::ScopedValue second("Platform4", "sHelmkeeperHostName", "hq-two");
    EXPECT_EQ("hq-one", bag.GetHelmhostName()) << "kept after a success";
}

TEST(OptionBag, JobObjectIsMadeAndInitialisedOnceEvenWhenInitFails) {
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        // The job manager is shared by both rounds; without this the first round's Init request
        // would be counted in the second, and the size would be 2.
        rysite::JobManager::instance().clear();
        rysite::JobManager::instance().refuseInit(refuse);
        rylog::Capture log;
        ryconfig::ScopedValue hq("Platform4", "sHelmkeeperHostName", "hq");
        CJobInfoMetadataOptionBag bag("ms", "token-9", 9, 7, 2, 3, 0, 0);
        // A refused init still yields an object, and the same one on the second call, so the
        // pointer doesn't show the failure; the log line does.
        RYBkpJobClientPtr first = bag.GetJobObject(), second = bag.GetJobObject();
        ASSERT_TRUE(first);
        EXPECT_EQ(first, second);
        auto inits = rysite::JobManager::instance().requests(rysite::JobRequest::Init);
        ASSERT_EQ(1u, inits.size());
        EXPECT_EQ(9, inits[0].jobId) << "the log job id";
        EXPECT_EQ("hq", inits[0].server);
        EXPECT_EQ(4, inits[0].platformType);
        EXPECT_EQ("token-9", inits[0].token);
        EXPECT_EQ((std::vector<long long>{1, 0}), inits[0].arguments);
        EXPECT_EQ(refuse, log.contains("Failed to initialize job object."));
    }
    rysite::JobManager::instance().clear();
}

TEST(OptionBag, ContainerForPathWalksItsOwnTree) {
    CJobInfoMetadataOptionBag bag;
    EXPECT_EQ(bag.rootContainer, bag.containerForPath(""));
    // The delimiter is never set: a path is one name, not cut.
    auto whole = bag.containerForPath("a/b");
    EXPECT_EQ("a/b", whole->name);
    EXPECT_EQ(whole, bag.containerForPath("a/b"));
    auto root = bag.containerForPath(idJobInfoMetadataContainerRoot);
    EXPECT_EQ(idJobInfoMetadataContainerRoot, root->name);
    // The two are `a/b`, made once though asked for twice, and the child named by the root
    // constant, which is not another name for `rootContainer`.
    EXPECT_EQ(2u, bag.rootContainer->children.size());

    ASSERT_FALSE(bag.SetString(idJobInfoMetadataDelimiter, std::string("/")).IsError());
    // With the delimiter set the path is cut into x and y below it. The leading slash adds no
    // empty level, so both spellings reach one container, which the look-up creates but does not
    // mark as loaded.
    auto b = bag.containerForPath("/x/y");
    EXPECT_EQ(b, bag.containerForPath("x/y"));
    EXPECT_EQ(b, bag.rootContainer->children["x"]->children["y"]);
    EXPECT_FALSE(b->loaded);
}
