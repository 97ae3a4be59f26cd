// serialize and unserialize: exact round trips over classes of several subsystems, and the
// refusal of unsound texts.
#include "xml/KZMessages.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/resource.h>

namespace {

// Compares two messages field by field through the accessors, following the class tables,
// independently of KZMessageBase::equals; fields the tables do not know are left to equals.
void expectSameFields(const KZMessageBase& a, const KZMessageBase& b, const std::string& where) {
    // ASSERT_ leaves only the current call: a mismatch in a nested message ends that branch, and
    // the caller goes on with its next field.
    ASSERT_EQ(a.getTagID(), b.getTagID()) << where;
    const KZClassDef* def = a.getClassDefinition();
    if (!def) return;
    for (const KZFieldDef& f : def->fields) {
        std::string at = where + "/" + f.name;
        ASSERT_EQ(a.isset(f.number), b.isset(f.number)) << at;
        // Both sides agree on isset by now. Skipping unset fields also keeps the dereferences
        // below off null, which findobject and the list getters give for a field that is not
        // there.
        if (!a.isset(f.number)) continue;
        // The scalar list getters are called on non-const messages, hence the casts; passing false
        // to them asks for the list without making one, so the compared messages stay as they are.
        KZMessageBase& ma = const_cast<KZMessageBase&>(a);
        KZMessageBase& mb = const_cast<KZMessageBase&>(b);
        switch (f.kind) {
        case KZFieldKind::Int: EXPECT_EQ(a.getint64(f.number), b.getint64(f.number)) << at; break;
        case KZFieldKind::Text: EXPECT_EQ(a.getstring(f.number), b.getstring(f.number)) << at; break;
        case KZFieldKind::Object: expectSameFields(*a.findobject(f.number), *b.findobject(f.number), at); break;
        case KZFieldKind::ObjectList: {
            const KZObjectList* la = a.findobjectlist(f.number);
            const KZObjectList* lb = b.findobjectlist(f.number);
            // Asserted before the loop, because the loop runs to the size of la and indexes lb
            // with the same i.
            ASSERT_EQ(la->size(), lb->size()) << at;
            for (size_t i = 0; i < la->size(); ++i)
                expectSameFields(la->at(i), lb->at(i), at + "[" + std::to_string(i) + "]");
            break;
        }
        case KZFieldKind::TextList:
            EXPECT_EQ(*ma.getstringlist(f.number, false), *mb.getstringlist(f.number, false)) << at;
            break;
        case KZFieldKind::Int32List:
            EXPECT_EQ(*ma.getint32list(f.number, false), *mb.getint32list(f.number, false)) << at;
            break;
        case KZFieldKind::Int64List:
            EXPECT_EQ(*ma.getint64list(f.number, false), *mb.getint64list(f.number, false)) << at;
            break;
        }
    }
}

// A text long enough to be measured before it is escaped, with every character that needs a
// reference.
std::string longEscapedText() {
    // The unit is 13 bytes long and is added until the size reaches 10000, so the result is 770
    // units, 10010 bytes.
    std::string text;
    while (text.size() < 10000) text += "ab<&>\"'\r\t\n]]>";
    return text;
}

// Texts that XML carries only with care.
const std::vector<std::string>& awkwardTexts() {
    // The entry with a NUL gives its length, 10, because the constructor from a plain literal
    // would stop at the NUL and keep "nul" alone. The entries with \r matter because an XML parser
    // turns a literal CR, or CR LF, into LF; a CR survives only when it is written as a reference
    // or encoded.
    static const std::vector<std::string> texts = {
        "",         "plain",          "a\r\nb\rc\n",        "  padded  ", " ",     "\t",    "\n\n",
        "<&>\"'",   "]]>",            "&amp;lt;",           "ctl\x01\x02\x1f", "\x7f", "ü€𝄞",
        "\xff\xfe not utf-8",         std::string("nul\0inside", 10), "\xef\xbf\xbe",
        longEscapedText(),
    };
    return texts;
}

// build returns a new message that the caller owns; the round-trip test puts it in a unique_ptr at
// once.
struct Case {
    const char* name;
    std::function<KZMessageBase*()> build;
};

KZMessageBase* heartbeat() {
    KZMessageBase* message = KZMessageBase::create(48, 220);
    // The result is not looked at here. A refused address would leave the field unset, and
    // HeartbeatReadsBackAsProcessFilesResp would then read 0 where it expects 1.
    message->setint64(3, 6, 0x30f88958, 0xeae51c, 1);
    return message;
}

KZMessageBase* dirChange() {
    auto* request = new Indexing::SendDirChangeReq();
    // setThreadId writes a field of the header part and setint64(1, ...) the class's own field 1,
    // so the text has to keep two parts apart. The thread id is also too large for 32 bits.
    request->setThreadId(1234567890123LL);
    request->setint64(1, 77);
    request->setstring(2, "/tmp/dchange.txt");
    auto* lists = request->getlist<Indexing::FileList>(3);
    for (int i = 0; i < 3; ++i) {
        lists->emplace_back();
        // back() is asked for anew after emplace_back, since a growing vector moves its elements
        // and an older reference would dangle. List i gets i paths: list 0 has an empty name and
        // no paths, list 2 is "sub2" with "/f/0" and "/f/1".
        lists->back().setstring(1, i == 0 ? "" : "sub" + std::to_string(i));
        for (int k = 0; k < i; ++k) lists->back().getstringlist(5)->push_back("/f/" + std::to_string(k));
    }
    return request;
}

KZMessageBase* browseResponse() {
    auto* response = new databrowse::BrowseResponse();
    response->setint64(1, 4);
    response->setstring(2, "query-7");
    response->getobject<databrowse::BrowseSession>(6)->setstring(1, "session");
    response->getlist<databrowse::BrowseError>(7)->emplace_back();
    response->getlist<databrowse::BrowseError>(7)->back().setint64(1, 10);
    auto* result = response->getobject<databrowse::BrowseResult>(9);
    result->setstring(1, "TotalMediaSizeInBytes");
    result->getlist<databrowse::AggregateResult>(5)->emplace_back();
    // The lowest 64-bit value is an edge case for a reader that parses the digits first and
    // applies the sign afterwards, as its magnitude does not fit a signed 64-bit integer.
    result->getlist<databrowse::AggregateResult>(5)->back().setint64(5, INT64_MIN);
    auto* items = result->getlist<databrowse::BrowseData>(6);
    for (size_t i = 0; i < awkwardTexts().size(); ++i) {
        items->emplace_back();
        // This reference holds for one pass only: the next emplace_back may move the items.
        databrowse::BrowseData& item = items->back();
        item.setstring(5, awkwardTexts()[i]);
        item.setint64(2, -1);
        item.setint64(3, INT64_MAX);
        // Even items get an explicit 0. It must come back as set, although an unset integer reads
        // as 0 too; expectSameFields compares isset for that reason.
        item.getobject<databrowse::ItemFlags>(1)->setint64(2, i % 2);
        auto* archive = item.getobject<databrowse::ItemArchiveData>(21);
        archive->setint64(12, 7);
        // The generic form names the nested class by its pair, subsystem 18 and class 10, and
        // returns a plain KZMessageBase, so no typed class is needed here.
        archive->getobject(7, 18, 10)->setint64(28, 29);
        auto* metadata = archive->getobject<IdxMetadata::IdxMetaData>(14);
        // The first four arguments are the full address of field 36, and 101, 84 name the class of
        // the message it holds. The setstring after it uses 0x65185EA9, the tag of that nested
        // class, as its own address. The same awkward text thus travels at two depths of each
        // item.
        metadata->getobject(36, 36, IdxMetadata::IdxMetaData::Tag, 0x80960C, 101, 84)
            ->setstring(1, 1, 0x65185EA9, 0x437CE7, awkwardTexts()[i]);
    }
    return response;
}

KZMessageBase* browseRequest() {
    auto* request = new databrowse::BrowseRequest();
    request->setint64(1, 1);
    auto* entity = request->getobject<RyEntities::GenericEntity>(3);
    entity->setint64(47, 2);
    entity->setint64(11, 3);
    request->getlist<databrowse::BrowsePath>(4)->emplace_back();
    request->getlist<databrowse::BrowsePath>(4)->back().setstring(1, "/**/*");
    request->getlist<databrowse::BrowsePath>(5);  // an empty list is still set
    request->getobject<databrowse::BrowseOptions>(7)->setint64(44, 1);
    // The pointer into the list stays valid because no second Query is added after it.
    auto* query = &request->getlist<databrowse::Query>(12)->emplace_back();
    query->setint64(1, 0);
    query->setstring(2, "0");
    auto* fields = query->getobject<databrowse::DataParam>(8)->getobject<databrowse::ResultFields>(3);
    // INT32_MIN is the lowest value a 32-bit list can hold; the list in the mining scope below
    // does the same for the top of the 64-bit range.
    fields->getint32list(1)->assign({38, 0, INT32_MIN});
    auto* value = query->getlist<databrowse::Criteria>(11)->emplace_back().getobject<databrowse::FilteredBrowseCriteriaValue>(1);
    value->setint64(1, 0);
    // The empty string between two others must come back as an item of its own, so that the list
    // still has three, and the space in "a b" must not split that item.
    value->getstringlist(4)->assign({"*", "", "a b"});
    auto* advanced = request->getobject<databrowse::BrowseAdvancedOptions>(11);
    advanced->setint64(12, 3600);
    auto* mining = advanced->getobject<databrowse::BrowseAdvancedConfig>(6)->getobject<databrowse::MiningConfig>(13);
    mining->getobject<databrowse::MiningScope>(5)->getint64list(34)->assign({1, -1, INT64_MAX});
    mining->getobject<databrowse::MiningScope>(5)->getint64list(34);
    auto* context = request->getobject<databrowse::RequestDetails>(21)->getobject<databrowse::IndexServerContext>(2);
    context->setstring(6, "worker");
    context->getobject<databrowse::IndexLocation>(2)->getobject<databrowse::DatabaseIdentity>(6)->setstring(5, "JOBINFO");
    return request;
}

KZMessageBase* rfcInitParams() {
    auto* params = new Indexing::RFCInitParams();
    // Number 10 is set before number 1. A message keeps its fields in (part, number) order, so the
    // order of the setters does not show in the text.
    params->setint64(7, 10, 0x307D30A5, 0xBC3F5F, -2);
    params->setint64(1, 1, 0x307D30A5, 0x590ACB, 1);
    // The last argument is true here. The same call in message_test.cpp passes false, and the
    // message then stays equal to an empty one until something inside the job is set.
    KZMessageBase* job = params->getobject(2, 2, 0x307D30A5, 0x739770, 30, 2323, true, true);
    job->setint64(3, 3, 0x1E6B9BB1, 0x10E449, 2);
    job->setint64(4, 4, 0x1E6B9BB1, 0x9A9B8, 1000);
    return params;
}

KZMessageBase* remoteCommand() {
    auto* command = new KZSession::rysExecuteRemoteCommandType();
    command->setint64(10, 1);
    command->setint64(1, 4);
    command->setstring(2, "IndexingService");
    command->setstring(6, "-serviceName svc -NASBackupService");
    return command;
}

KZMessageBase* centralIndexPost() {
    auto* post = new App::RYCentralIndexItemReq();
    post->getobject<RyEntities::GenericEntity>(2)->setint64(11, 5);
    post->setstring(10, "1_2_3");
    auto* items = post->getlist<App::RYCentralIndexItem>(1);
    for (const std::string& text : awkwardTexts()) {
        items->emplace_back();
        items->back().setstring(1, text);
        auto* pairs = items->back().getobject<App::NameValueMaps>(18)->getlist<App::NameValueMap>(1);
        pairs->emplace_back();
        pairs->back().setstring(1, "EXACT_PATH");
        // Each awkward text stands twice in its item, once directly and once inside the nested
        // name and value list.
        pairs->back().setstring(5, text);
    }
    post->getobject(17, 30, 1638)->setint64(1, 3);
    return post;
}

KZMessageBase* statReply() {
    auto* reply = new RyStatAnalysis::CloudDBAnomalyDetectResp();
    reply->setstring(1, "failed:\r\n\tdetail");
    return reply;
}

// A class the registry does not know, with fields at addresses the reader learns from the text.
KZMessageBase* unknownClass() {
    // Made by tag, since creation by pair gives null for a class outside the registry.
    auto* message = KZMessageBase::createByTag(0x30abcdef);
    uint32_t tag = message->getTagID();
    message->setint64(4, 9, tag, 0x123456, -5);
    message->setstring(9, "text\r");
    // The address carries the tag 0x30abcdee, not the message's own 0x30abcdef, so this field
    // belongs to another part of the message. Its number is the largest a signed 32-bit integer
    // holds, and the hash 0 means that no name hash is checked.
    KZMessageBase* nested = message->getobject(2, 0x7fffffff, 0x30abcdee, 0, 48, 77);
    nested->setint64(1, 1);
    KZObjectList* list = message->getobjectlist(3, 204, 999);
    list->append().setstring(1, "one");
    // An element without fields must still be written, or the list would come back one shorter.
    list->append();
    message->getint32list(5)->push_back(-1);
    // Asking for the list is enough to make it; it stays empty and still counts as set.
    message->getstringlist(6);
    return message;
}

// A known class with a field and a base part the registry does not list.
KZMessageBase* knownClassUnknownField() {
    auto* error = new databrowse::BrowseError();
    error->setint64(1, 30);
    // expectSameFields walks the table's fields and so never visits 99 or 98; for these two the
    // round trip rests on equals and on the repeated text.
    error->setstring(99, "extra");
    error->getobject(98, 100, 95)->setint64(1, 1);
    return error;
}

// With no field set there is little more than the root element to read, and its tag alone must
// bring back the right class.
KZMessageBase* empty() { return new databrowse::BrowseOptions(); }

// A builder runs only if it is listed here. The name labels failures and starts the field path
// that expectSameFields prints.
std::vector<Case> cases() {
    return {{"heartbeat", heartbeat},
            {"dirChange", dirChange},
            {"browseResponse", browseResponse},
            {"browseRequest", browseRequest},
            {"rfcInitParams", rfcInitParams},
            {"remoteCommand", remoteCommand},
            {"centralIndexPost", centralIndexPost},
            {"statReply", statReply},
            {"unknownClass", unknownClass},
            {"knownClassUnknownField", knownClassUnknownField},
            {"empty", empty}};
}

TEST(KZXml, RoundTripKeepsEveryFieldAndItsState) {
    for (const Case& c : cases()) {
        for (bool formatted : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (formatted ? " formatted" : " compact"));
            std::unique_ptr<KZMessageBase> original(c.build());
            std::string text;
            ASSERT_EQ(original->serialize(text, formatted), 0);

            std::string error;
            // createFromXml picks the class from the tag in the text, so the typeid check below
            // can ask for the same C++ type as the original.
            std::unique_ptr<KZMessageBase> made(KZMessageBase::createFromXml(text, &error));
            ASSERT_NE(made, nullptr) << error << "\n" << text;
            EXPECT_EQ(typeid(*made), typeid(*original));
            EXPECT_TRUE(made->equals(*original)) << text;
            expectSameFields(*original, *made, c.name);

            // The second way in: a message without a class takes its class from the text. Its C++
            // type stays KZMessageBase, so it is compared by content and not by typeid.
            KZMessageBase filled;
            ASSERT_EQ(filled.unserialize(text, &error), 0) << error;
            EXPECT_TRUE(filled.equals(*original));

            // The text of a message is one text: writing the read message gives it again.
            std::string again;
            // Written with the same formatted flag, since the two layouts of one message may
            // differ in white space.
            ASSERT_EQ(made->serialize(again, formatted), 0);
            EXPECT_EQ(again, text);
        }
    }
}

// The job monitor's XML heartbeat, as its peer reads it.
TEST(KZXml, HeartbeatReadsBackAsProcessFilesResp) {
    std::unique_ptr<KZMessageBase> sent(heartbeat());
    std::string text;
    ASSERT_EQ(sent->serialize(text, false), 0);
    std::unique_ptr<KZMessageBase> received(KZMessageBase::createFromXml(text));
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->getTagID(), 0x30f88958u);
    EXPECT_STREQ(received->getTagName(), "Indexing::ProcessFilesResp");
    auto* reply = dynamic_cast<Indexing::ProcessFilesResp*>(received.get());
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->getint64(3, 6, Indexing::Tag_ProcessFilesResp, 0xeae51c), 1);
    EXPECT_TRUE(reply->isset(6));
    // Fields absent from the text must stay unset, not turn into zeros or empty strings.
    EXPECT_FALSE(reply->isset(1));
    EXPECT_FALSE(reply->isset(2));
}

TEST(KZXml, TextsComeBackByteForByte) {
    for (const std::string& value : awkwardTexts()) {
        databrowse::BrowseError error;
        error.setstring(2, value);
        std::string text;
        ASSERT_EQ(error.serialize(text), 0);
        databrowse::BrowseError back;
        ASSERT_EQ(back.unserialize(text), 0) << text;
        // Both sides are std::string, so the comparison covers the whole length, including bytes
        // after a NUL.
        EXPECT_EQ(back.getstring(2), value) << text;
    }
}

TEST(KZXml, UnsoundTextsAreRefusedAndChangeNothing) {
    // error is a part of the expected message, searched for with find. Some rows turn on numbers:
    // 99999999999999999999 is above the 64-bit maximum, and 4294967296 is 2^32, too large for a
    // 32-bit list. The row with o="6" fails because field number 6 has ordinal 3, and h="123456"
    // because that field's hash is eae51c.
    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"", "malformed XML"},
        {"<msg tag=\"30f88958\">", "malformed XML"},
        {"<other tag=\"30f88958\"/>", "root element must be <msg>"},
        {"<msg/>", "needs a class tag"},
        {"<msg tag=\"zz\"/>", "needs a class tag"},
        {"<msg tag=\"30f88958\"/><msg tag=\"30f88958\"/>", "more than one root"},
        {"<msg tag=\"30f88958\"><i n=\"6\">x</i></msg>", "not an integer"},
        {"<msg tag=\"30f88958\"><i n=\"6\">99999999999999999999</i></msg>", "not an integer"},
        {"<msg tag=\"30f88958\"><s n=\"6\">1</s></msg>", "text where the class has integer"},
        {"<msg tag=\"30f88958\"><i n=\"6\">1</i><i n=\"6\">2</i></msg>", "given twice"},
        {"<msg tag=\"30f88958\"><i n=\"6\" h=\"123456\">1</i></msg>", "bad name hash"},
        {"<msg tag=\"30f88958\"><i n=\"6\" o=\"6\">1</i></msg>", "bad ordinal"},
        {"<msg tag=\"30f88958\"><i n=\"-1\">1</i></msg>", "needs a field number"},
        {"<msg tag=\"30f88958\"><i>1</i></msg>", "needs a field number"},
        {"<msg tag=\"30f88958\"><x n=\"1\"/></msg>", "unknown element <x>"},
        {"<msg tag=\"30f88958\">loose text</msg>", "text where fields were expected"},
        {"<msg tag=\"30f88958\"><i n=\"1\"><i n=\"2\">1</i></i></msg>", "must hold text only"},
        {"<msg tag=\"30f88958\"><s n=\"2\" enc=\"b64\">!!!!</s></msg>", "bad encoded text"},
        {"<msg tag=\"30f88958\"><s n=\"2\" enc=\"hex\">00</s></msg>", "bad encoded text"},
        {"<msg tag=\"30f88958\"><base tag=\"64000000\"/></msg>", "is not a part of it"},
        {"<msg tag=\"646bc10b\"><o n=\"9\" tag=\"640305ef\"/></msg>", "not databrowse::BrowseResult"},
        {"<msg tag=\"64626849\"><lo n=\"1\" tag=\"646bc10b\"><x/></lo></msg>", "list elements must be <e>"},
        {"<msg tag=\"64626849\"><lo n=\"1\"/></msg>", "needs a class tag"},
        {"<msg tag=\"644e148c\"><ls n=\"9\"><w/></ls></msg>", "items must be <v>"},
        {"<msg tag=\"64e0256f\"><l32 n=\"1\">1  2</l32></msg>", "bad number"},
        {"<msg tag=\"64e0256f\"><l32 n=\"1\">4294967296</l32></msg>", "bad number"},
        {"<!DOCTYPE msg [<!ENTITY x \"boom\">]><msg tag=\"30f88958\"><s n=\"2\">&x;</s></msg>",
         "document type declarations are not accepted"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        // Starting without a class lets each row reach its own error, and shows that a refused
        // text leaves neither a class nor fields behind.
        KZMessageBase classless;
        std::string error;
        EXPECT_EQ(classless.unserialize(b.text, &error), -1);
        EXPECT_NE(error.find(b.error), std::string::npos) << error;
        EXPECT_EQ(classless.getTagID(), 0u);
        EXPECT_TRUE(classless.isEmpty());
        EXPECT_EQ(KZMessageBase::createFromXml(b.text), nullptr);

        Indexing::ProcessFilesResp target;
        target.setstring(2, "before");
        // The error text is not checked here, because rows with another class's tag can be refused
        // for their class alone.
        EXPECT_EQ(target.unserialize(b.text), -1);
        EXPECT_EQ(target.getstring(2), "before");
        // Shows that nothing is applied halfway: in the row that gives number 6 twice, the first
        // value is sound, and keeping it would make this count 2.
        EXPECT_EQ(target.fieldMap().size(), 1u);
    }
    // A message with a class takes only a text of that class.
    Indexing::ProcessFilesResp target;
    std::string error;
    EXPECT_EQ(target.unserialize("<msg tag=\"646bc10b\"><i n=\"1\">5</i></msg>", &error), -1);
    EXPECT_NE(error.find("where 0x30f88958 was expected"), std::string::npos) << error;
    EXPECT_TRUE(target.isEmpty());
}

// Comments and processing instructions inside a field fall away; white space after them goes
// only where it was written as white space, and any other content beside the text is refused.
TEST(KZXml, TextBesideMarkupReadsAsWritten) {
    // A null value marks a text that must be refused, and error then names the expected reason;
    // for accepted texts error is empty and not used.
    struct Case {
        const char* text;
        const char* value; // the text field read, or null when refused
        const char* error;
    } cases[] = {
        {"<s n=\"2\">a<!--c-->  </s>", "a", ""},
        {"<s n=\"2\">a<?p?>\r\n</s>", "a", ""},
        {"<s n=\"2\"><!--c-->a</s>", "a", ""},
        {"<s n=\"2\"> \t</s>", " \t", ""},
        {"<s n=\"2\">a<!--c-->&#32;</s>", nullptr, "must hold text only"},
        {"<s n=\"2\">a<!--c-->b</s>", nullptr, "must hold text only"},
        {"<s n=\"2\">a<x/></s>", nullptr, "must hold text only"},
        {" <!--c--> <s n=\"2\">a</s> ", "a", ""},
        {"x<s n=\"2\">a</s>", nullptr, "text where fields were expected"},
        {"<s n=\"2\">a</s>x", nullptr, "text where fields were expected"},
    };
    for (const Case& c : cases) {
        // The fragment goes inside the root element, so white space or an x outside <s> stands
        // beside the fields and not in a field's text.
        std::string text = std::string("<msg tag=\"30f88958\">") + c.text + "</msg>";
        SCOPED_TRACE(text);
        Indexing::ProcessFilesResp reply;
        std::string error;
        ASSERT_EQ(reply.unserialize(text, &error), c.value ? 0 : -1) << error;
        if (c.value) {
            EXPECT_EQ(reply.getstring(2), c.value);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    std::string error;
    // The same rule inside a list of messages: loose text before an <e> is refused too.
    KZMessageBase list;
    EXPECT_EQ(list.unserialize("<msg tag=\"64626849\"><lo n=\"1\" tag=\"646bc10b\">x<e/></lo></msg>", &error), -1);
    EXPECT_NE(error.find("text where fields were expected"), std::string::npos) << error;
}

// An entity reference stays the text it is; nothing is fetched or expanded.
TEST(KZXml, NoEntityIsExpanded) {
    Indexing::ProcessFilesResp reply;
    // Three cases in one text: &amp; is resolved to &, which leaves "&x;"; the undeclared &x;
    // stays as written; and &#65; is a character reference, which is resolved to A.
    ASSERT_EQ(reply.unserialize("<msg tag=\"30f88958\"><s n=\"2\">&amp;x; &x; &#65;</s></msg>"), 0);
    EXPECT_EQ(reply.getstring(2), "&x; &x; A");
}

// The limits are shared by all messages, not kept per message. Without the restore, the small
// bounds set in one test would make later tests refuse sound texts.
class KZXmlLimitsTest : public testing::Test {
protected:
    void SetUp() override { saved_ = KZMessageBase::xmlLimits(); }
    void TearDown() override { KZMessageBase::setXmlLimits(saved_); }
    KZXmlLimits saved_;
};

// levels counts the root: both loops start at 1, so levels 3 gives <msg> with two nested <o>.
std::string nestedText(int levels) {
    std::string text = "<msg tag=\"30abcdef\">";
    for (int i = 1; i < levels; ++i) text += "<o n=\"1\" tag=\"30abcdef\">";
    for (int i = 1; i < levels; ++i) text += "</o>";
    return text + "</msg>";
}

TEST_F(KZXmlLimitsTest, SizeAndNestingAreBounded) {
    // A fresh KZXmlLimits carries the defaults, so only the two bounds set below differ from them.
    KZXmlLimits limits;
    limits.maxDepth = 5;
    limits.maxBytes = 4096;
    KZMessageBase::setXmlLimits(limits);

    KZMessageBase message;
    std::string error;
    EXPECT_EQ(message.unserialize(nestedText(5), &error), 0) << error;
    // Read into a temporary, so that message keeps its five levels for the writer check below.
    EXPECT_EQ(KZMessageBase().unserialize(nestedText(6), &error), -1);
    EXPECT_NE(error.find("deeper than 5"), std::string::npos) << error;

    // The 5000 characters of text alone exceed the 4096 bytes allowed.
    std::string big = "<msg tag=\"30f88958\"><s n=\"2\">" + std::string(5000, 'x') + "</s></msg>";
    EXPECT_EQ(KZMessageBase().unserialize(big, &error), -1);
    EXPECT_NE(error.find("over the limit"), std::string::npos) << error;

    // What the reader would refuse, the writer does not write.
    std::string text;
    EXPECT_EQ(message.serialize(text), 0);
    // Follows field 1 down to the fifth level; the loop ends where findobject gives null.
    KZMessageBase* innermost = &message;
    while (KZMessageBase* next = const_cast<KZMessageBase*>(innermost->findobject(1))) innermost = next;
    // Adds a sixth level, one more than maxDepth. The tree that serialized just before must now be
    // refused.
    innermost->getobject(1, 48, 0xabcdef);
    EXPECT_EQ(message.serialize(text), -1);
}

// Each element costs the reader far more than the bytes that spell it: a text of millions of
// empty list elements is refused by their count, before any is built, and the refusal says so.
TEST_F(KZXmlLimitsTest, ElementsAreCountedAgainstTheirBound) {
    auto listOf = [](size_t elements) {
        std::string text = "<msg tag=\"64626849\"><lo n=\"1\" tag=\"646bc10b\">";
        // Each "<e/>" takes 4 bytes, and the 32 spare bytes cover the closing tags.
        text.reserve(text.size() + 4 * elements + 32);
        for (size_t i = 0; i < elements; ++i) text += "<e/>";
        return text + "</lo></msg>";
    };
    std::string error;
    KZXmlLimits limits;
    limits.maxElements = 10;
    KZMessageBase::setXmlLimits(limits);
    EXPECT_EQ(KZMessageBase().unserialize(listOf(8), &error), 0) << error; // with <msg> and <lo>: 10
    // Nine elements with <msg> and <lo> make 11. The text has 92 bytes, and 92 / 12 is 7, so the
    // fixed bound of 10 is the one that counts.
    EXPECT_EQ(KZMessageBase().unserialize(listOf(9), &error), -1);
    EXPECT_NE(error.find("more than 10 elements"), std::string::npos) << error;

    // Past the count, a longer text may hold one element per 12 of its bytes: texts of real
    // fields pass however many they hold, a text of bare elements does not.
    std::string texts = "<msg tag=\"30abcdef\"><ls n=\"2\">";
    for (int i = 0; i < 100; ++i) texts += "<v>abcdefghij</v>";
    texts += "</ls></msg>";
    // The text is 1741 bytes long, which allows 1741 / 12 = 145 elements. It holds 102: the 100
    // items, <ls> and <msg>.
    EXPECT_EQ(KZMessageBase().unserialize(texts, &error), 0) << error;
    const std::string bare = listOf(100);
    // Also 102 elements, but in 456 bytes, which allow only 38.
    EXPECT_EQ(KZMessageBase().unserialize(bare, &error), -1);
    EXPECT_NE(error.find("more than " + std::to_string(bare.size() / 12) + " elements"), std::string::npos) << error;

    // 16 MiB of empty elements under the default bounds: refused with little memory.
    KZMessageBase::setXmlLimits(KZXmlLimits());
    // Built before the first measurement, so that its own 16 MiB are not counted as the reader's.
    const std::string flood = listOf(size_t(4) << 20);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(KZMessageBase().unserialize(flood, &error), -1);
    EXPECT_NE(error.find("elements"), std::string::npos) << error;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is the peak resident size of the process, counted in KiB on Linux, so the
    // difference is how far the call pushed the peak up. 96L << 10 is 98304 KiB, or 96 MiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 96L << 10) << "peak memory grew by this many KiB";
}

// A very deep text is refused at the bound, not by running out of stack.
TEST_F(KZXmlLimitsTest, DeepTextIsRefusedSafely) {
    std::string error;
    // Each nested level takes 28 bytes with its closing tag, more than the 12 per element that the
    // count asks for, so the refusal is expected from the depth bound and not from the number of
    // elements.
    EXPECT_EQ(KZMessageBase().unserialize(nestedText(200000), &error), -1);
    EXPECT_NE(error.find("deeper than"), std::string::npos) << error;
}

} // namespace
