// Field access of KZMessageBase: addresses, kinds, nested messages, lists, copies.
#include "xml/KZMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kInProgressHash = 0xeae51c;

TEST(KZMessage, FullAddressIsCheckedAgainstTheClass) {
    Indexing::ProcessFilesResp reply;
    EXPECT_EQ(reply.setint64(3, 6, 0x30f88958, kInProgressHash, 1), 0);
    EXPECT_EQ(reply.getint64(3, 6, 0x30f88958, kInProgressHash), 1);

    struct Bad {
        const char* what;
        int ordinal, number;
        uint32_t tag, hash;
    } bad[] = {
        {"wrong hash", 3, 6, 0x30f88958, 0x123456},
        {"wrong ordinal", 4, 6, 0x30f88958, kInProgressHash},
        {"class of another message", 3, 6, databrowse::BrowseData::Tag, kInProgressHash},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(reply.setint64(b.ordinal, b.number, b.tag, b.hash, 7), -1);
        EXPECT_EQ(reply.getint64(b.ordinal, b.number, b.tag, b.hash), 0);
    }
    // A field of another kind is refused, and the value stays.
    EXPECT_EQ(reply.setstring(3, 6, 0x30f88958, kInProgressHash, "x"), -1);
    EXPECT_EQ(reply.setstring(2, "text"), 0);
    EXPECT_EQ(reply.setint64(2, 5), -1);
    EXPECT_EQ(reply.getstring(2), "text");
    EXPECT_EQ(reply.getint64(3, 6, 0x30f88958, 0), 1);  // hash 0: not checked
}

// A Part that names the field by one number may give either of its pair.
TEST(KZMessage, ShortFormTakesEitherNumberOfThePair) {
    Indexing::ProcessFilesResp reply;
    EXPECT_FALSE(reply.isset(3));
    EXPECT_EQ(reply.getint64(6), 0);
    ASSERT_EQ(reply.setint64(3, 1), 0);
    EXPECT_TRUE(reply.isset(6));
    EXPECT_EQ(reply.getint64(3, 6, Indexing::ProcessFilesResp::Tag, kInProgressHash), 1);
    EXPECT_EQ(reply.removefield(6), 0);
    EXPECT_FALSE(reply.isset(3));

    Indexing::FileList list;
    list.getstringlist(2)->push_back("/a");
    EXPECT_EQ(list.getstringlist(5, false)->size(), 1u);
}

TEST(KZMessage, UnsetFieldsReadAsDefaults) {
    databrowse::BrowseError error;
    EXPECT_FALSE(error.isset(1));
    EXPECT_EQ(error.getint64(1), 0);
    EXPECT_EQ(error.getstring(2), "");
    EXPECT_EQ(error.findobject(9), nullptr);
    EXPECT_EQ(error.getstringlist(2, false), nullptr);
    error.setstring(2, "");
    EXPECT_TRUE(error.isset(2));
    EXPECT_EQ(error.getpstring(2).str(), "");
    EXPECT_TRUE(error.getpstring(2).empty());
}

TEST(KZMessage, NestedObjectsAreMadeOnDemandAndOwned) {
    databrowse::BrowseRequest request;
    EXPECT_EQ(request.findobject(21), nullptr);
    auto* details = request.getobject<databrowse::RequestDetails>(21);
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(request.isset(21));
    auto* context = details->getobject<databrowse::IndexServerContext>(2);
    context->setstring(6, "worker");
    // Same object on the next call; the generic form sees it as well.
    EXPECT_EQ(request.getobject<databrowse::RequestDetails>(21), details);
    EXPECT_EQ(request.getobject(21, 100, 91), details);
    // The class given must be the field's class.
    EXPECT_EQ(request.getobject(21, 100, 89), nullptr);
    EXPECT_EQ(request.getobject<databrowse::BrowseMode>(21), nullptr);

    // setobject copies, and a null removes.
    databrowse::BrowseMode mode;
    mode.setint64(1, 3);
    ASSERT_EQ(request.setobject(8, &mode), 0);
    mode.setint64(1, 4);
    EXPECT_EQ(request.findobject<databrowse::BrowseMode>(8)->getint64(1), 3);
    EXPECT_EQ(request.setobject(8, &mode), 0);
    EXPECT_EQ(request.findobject(8)->getint64(1), 4);
    EXPECT_EQ(request.setobject(8, &request), -1);  // not a BrowseMode
    EXPECT_EQ(request.setobject(8, nullptr), 0);
    EXPECT_FALSE(request.isset(8));
    EXPECT_EQ(request.getobject<databrowse::BrowseMode>(8, false), nullptr);
}

TEST(KZMessage, ListsAreTypedVectors) {
    databrowse::BrowseRequest request;
    std::vector<databrowse::BrowsePath>* paths = request.getlist<databrowse::BrowsePath>(4);
    ASSERT_NE(paths, nullptr);
    paths->emplace_back();
    paths->back().setstring(1, "/a");
    paths->emplace_back();
    paths->back().setstring(1, "/b");
    const KZObjectList* generic = request.findobjectlist(4);
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(generic->size(), 2u);
    EXPECT_EQ(generic->at(1).getstring(1), "/b");
    EXPECT_EQ(request.getlist<databrowse::Query>(4), nullptr);  // another class

    std::vector<databrowse::BrowsePath> replacement(1);
    replacement[0].setstring(1, "/c");
    ASSERT_EQ(request.setlist(4, &replacement), 0);
    EXPECT_EQ(request.getlist<databrowse::BrowsePath>(4)->at(0).getstring(1), "/c");
    EXPECT_EQ(request.setlist<databrowse::BrowsePath>(4, nullptr), 0);
    EXPECT_FALSE(request.isset(4));

    // Appending a message of another class is refused.
    KZObjectList* list = request.getobjectlist(12, 100, 80);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->append(databrowse::BrowsePath()), -1);
    databrowse::Query query;
    query.setint64(1, 0);
    EXPECT_EQ(list->append(query), 0);
    EXPECT_EQ(request.getlist<databrowse::Query>(12)->size(), 1u);

    databrowse::ResultFields fields;
    fields.getint32list(1)->assign({38, 0});
    databrowse::MiningScope scope;
    scope.getint64list(34)->push_back(int64_t(1) << 40);
    EXPECT_EQ(fields.getint32list(1, false)->at(0), 38);
    EXPECT_EQ(scope.getint64list(34, false)->at(0), int64_t(1) << 40);
    EXPECT_EQ(fields.getint64list(1, false), nullptr);  // the field is a list of 32-bit integers
}

TEST(KZMessage, CopiesAreDeep) {
    databrowse::BrowseResponse response;
    response.setint64(1, 4);
    auto* result = response.getobject<databrowse::BrowseResult>(9);
    result->getlist<databrowse::BrowseData>(6)->emplace_back();
    result->getlist<databrowse::BrowseData>(6)->back().setstring(5, "a");

    databrowse::BrowseResponse copy(response);
    EXPECT_EQ(copy, response);
    copy.getobject<databrowse::BrowseResult>(9)->getlist<databrowse::BrowseData>(6)->back().setstring(5, "b");
    EXPECT_EQ(result->getlist<databrowse::BrowseData>(6)->back().getstring(5), "a");
    EXPECT_NE(copy, response);

    std::unique_ptr<KZMessageBase> clone(response.clone());
    EXPECT_NE(dynamic_cast<databrowse::BrowseResponse*>(clone.get()), nullptr);
    EXPECT_EQ(*clone, response);
    copy = response;
    EXPECT_EQ(copy, response);
}

// A message reached only for reading counts as set but is written out only once something in
// it is set.
TEST(KZMessage, ImplicitNestedMessages) {
    Indexing::RFCInitParams params;
    KZMessageBase* job = params.getobject(2, 2, Indexing::RFCInitParams::Tag, 0x739770, 30, 2323, true, false);
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(params.equals(Indexing::RFCInitParams()));
    std::string text;
    ASSERT_EQ(params.serialize(text), 0);
    EXPECT_EQ(text.find("<o"), std::string::npos);
    ASSERT_EQ(job->setint64(4, 4, 0x1E6B9BB1, 0x9A9B8, 77), 0);
    EXPECT_FALSE(params.equals(Indexing::RFCInitParams()));
    ASSERT_EQ(params.serialize(text), 0);
    Indexing::RFCInitParams back;
    ASSERT_EQ(back.unserialize(text), 0);
    EXPECT_EQ(back.findobject(2)->getint64(4), 77);
}

// Base parts: the subsystem's header and a declared base class keep fields of their own.
TEST(KZMessage, BasePartsHaveTheirOwnFields) {
    Indexing::TurboSynthFullInitReq init;
    init.setint64(1, 42);  // own field 1: the domain id
    Indexing::RemoteIndexBaseInitReq& base = init;
    ASSERT_EQ(base.setClientName("sn1"), 0);
    ASSERT_EQ(init.setThreadId(9), 0);
    EXPECT_EQ(init.getint64(1), 42);
    EXPECT_EQ(base.getClientName(), "sn1");
    EXPECT_EQ(init.getThreadId(), 9);

    // A header field through any subsystem-48 message, known or not.
    std::unique_ptr<KZMessageBase> unknown(KZMessageBase::createByTag(0x30abcdef));
    EXPECT_EQ(static_cast<Indexing::RYSNBaseMsg*>(unknown.get())->setThreadId(5), 0);
    // A part the class does not have is refused.
    EXPECT_EQ(init.setstring(1, 1, Indexing::RemoteIndexBaseBuffer::Tag, 0, "x"), -1);
    Common::Ack ack;
    EXPECT_EQ(ack.setint64(1, 1, Indexing::RYSNBaseMsg::Tag, 0, 1), -1);
    EXPECT_EQ(ack.setThreadId(3), 0);
}

TEST(KZMessage, ClassesOutsideTheRegistryKeepWhatTheyAreGiven) {
    KZMessageBase message(48, 4242);
    EXPECT_EQ(message.getTagID(), (48u << 24) | 4242u);
    EXPECT_EQ(message.setint64(2, 9, message.getTagID(), 0xabc, 5), 0);
    EXPECT_EQ(message.getint64(9), 5);
    EXPECT_EQ(message.getobject(3, 100, 94)->setstring(5, "x"), 0);
    EXPECT_EQ(message.getobject(3, 100, 95), nullptr);  // the field holds a BrowseData

    KZMessageBase classless;
    EXPECT_EQ(classless.setint64(1, 1), -1);
    std::string text;
    EXPECT_EQ(classless.serialize(text), -1);
}

// Fields come and go around others that callers hold: what a getter gave stays put, and the
// fields stay in (part, number) order whatever order they were set in.
TEST(KZMessage, HeldFieldsStayPutWhileOthersComeAndGo) {
    KZMessageBase message(48, 4242);
    const int order[] = {9, 3, 12, -2, 7, 1, 5, 11, 0, 8, 2, 6, 4, 10};
    for (int number : order) ASSERT_EQ(message.setstring(number, "text " + std::to_string(number)), 0);
    const std::string& held = message.getstring(7);
    const std::string* heldAddress = &held;
    KZMessageBase* nested = message.getobject(20, 100, 94);
    ASSERT_NE(nested, nullptr);
    nested->setstring(5, "inner");

    for (int number : {13, -5, 15, 14}) message.setstring(number, "later");
    for (int number : {0, 9, -2, 12}) EXPECT_EQ(message.removefield(number), 0);
    EXPECT_EQ(message.removefield(99), 0);  // absent: nothing to do
    KZMessageBase moved(std::move(message));
    EXPECT_EQ(&moved.getstring(7), heldAddress);
    EXPECT_EQ(held, "text 7");
    EXPECT_EQ(moved.getobject(20, 100, 94), nested);
    EXPECT_EQ(nested->getstring(5), "inner");

    std::vector<int> numbers;
    for (const auto& entry : moved.fieldMap()) numbers.push_back(entry.first.second);
    EXPECT_EQ(numbers, (std::vector<int>{-5, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 14, 15, 20}));
    EXPECT_FALSE(moved.isset(9));
    EXPECT_EQ(moved.getstring(10), "text 10");

    // A copy is deep and equal; assigning over a message drops what it held.
    KZMessageBase copy(48, 4242);
    copy.setstring(1, "replaced");
    copy = moved;
    EXPECT_TRUE(copy.equals(moved));
    EXPECT_NE(&copy.getstring(7), heldAddress);
    copy.removefield(7);
    EXPECT_FALSE(copy.equals(moved));
    EXPECT_EQ(held, "text 7");
}

} // namespace
