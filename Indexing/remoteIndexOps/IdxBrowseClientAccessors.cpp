// Accessors of the current request. Each knows where a plain request keeps a field, where a
// secured request keeps it (its inner request, or only its encoded system attributes, read
// through the plain copy), and that a version-1 request has none of them.
#include "remoteIndexOps/IdxBrowseClient.h"
#include "remoteIndexOps/BrowseLogText.h"

#include "site/I2SecuredMessageHandler.h"

using namespace databrowse;

namespace {

// Fields of the inner request of a secured request.
enum SecuredField : int {
    // Only the setters use these numbers. The matching getters, where there are any, read the
    // plain copy and so need the plain field numbers below.
    kInnerWorkerId = 15,
    kInnerViewId = 19,
    kInnerJobId = 23,
    kInnerComponentId = 24,
    kInnerRestoreVector = 29,
    kInnerShowDeleted = 32,
    kInnerSynthFullStream = 33,
    kInnerUserAccess = 34,
    kInnerExtendedOptions = 38,
};

// Fields of databrowse::RequestFlags and databrowse::IndexServerContext.
const int kFlagRestoreVector = 4, kFlagShowDeleted = 10, kFlagSynthFullStream = 18;
const int kContextUserAccess = 24, kContextExtendedOptions = 28;

// getobject makes absent objects on the way, so even a read through this helper can add empty
// objects 21 and 2 to the request.
IndexServerContext* contextOf(BrowseRequest& plain) {
    return plain.getobject<RequestDetails>(21)->getobject<IndexServerContext>(2);
}

// The full path from the request is 21, 2, 2, 6; the second 2 is the index location inside the
// context.
DatabaseIdentity* databaseIdentityOf(BrowseRequest& plain) {
    return contextOf(plain)->getobject<IndexLocation>(2)->getobject<DatabaseIdentity>(6);
}

} // namespace

SecuredRequestBody* IdxBrowseClient::securedBody() {
    return holdsSecured() ? static_cast<SecuredBrowseRequest*>(request_)->getobject<SecuredRequestBody>(10) : nullptr;
}

BrowseRequest* IdxBrowseClient::identitySource() {
    if (holdsPlain()) return plainRequest();
    if (!holdsSecured()) return nullptr;
    // The conversion runs once and its result is kept for later getters. If it yields null,
    // nothing is remembered and the next getter tries again, so callers must test the returned
    // pointer.
    if (!internal_->plainCopy) {
        I2::SecuredMessageHandler handler;
        internal_->plainCopy = handler.convertSecuredToRegularBrowse(static_cast<SecuredBrowseRequest*>(request_));
    }
    return internal_->plainCopy;
}

// The two kinds of request keep the same value under different numbers, hence two parameters. The
// request has one tag, so at most one branch applies. These templates are defined in this source
// file, so accessors that use them belong here too.
template <class T>
T* IdxBrowseClient::objectField(int plainField, int securedField) {
    if (BrowseRequest* plain = plainRequest()) return plain->getobject<T>(plainField);
    if (SecuredRequestBody* body = securedBody()) return body->getobject<T>(securedField);
    return nullptr;
}

// A null value is passed on to setobject, which is how a caller removes the field.
template <class T>
void IdxBrowseClient::setObjectField(int plainField, int securedField, const T* value) {
    if (BrowseRequest* plain = plainRequest())
        plain->setobject(plainField, value);
    else if (SecuredRequestBody* body = securedBody())
        body->setobject(securedField, value);
}

template <class T>
std::vector<T>* IdxBrowseClient::listField(int plainField, int securedField) {
    // The pointer leads into the request itself: changes made through it take effect without a
    // setter, and it must not be used after the request is gone.
    if (BrowseRequest* plain = plainRequest()) return plain->getlist<T>(plainField);
    if (SecuredRequestBody* body = securedBody()) return body->getlist<T>(securedField);
    return nullptr;
}

template <class T>
void IdxBrowseClient::setListField(int plainField, int securedField, const std::vector<T>* value) {
    if (BrowseRequest* plain = plainRequest())
        plain->setlist<T>(plainField, value);
    else if (SecuredRequestBody* body = securedBody())
        body->setlist<T>(securedField, value);
}

// In this group the first number is the plain field and the second the secured one: paths are
// field 4 of a plain request and field 1 of the inner request. Swapped numbers would still
// compile, so getter and setter must be kept as a matching pair.
std::vector<BrowsePath>* IdxBrowseClient::getPaths() { return listField<BrowsePath>(4, 1); }
void IdxBrowseClient::setPaths(std::vector<BrowsePath>* paths) { setListField<BrowsePath>(4, 1, paths); }
std::vector<BrowsePath>* IdxBrowseClient::getFilterPaths() { return listField<BrowsePath>(5, 2); }
void IdxBrowseClient::setFilterPaths(std::vector<BrowsePath>* paths) { setListField<BrowsePath>(5, 2, paths); }
BrowseTimeRange* IdxBrowseClient::getTimeRange() { return objectField<BrowseTimeRange>(6, 3); }
void IdxBrowseClient::setTimeRange(BrowseTimeRange* range) { setObjectField<BrowseTimeRange>(6, 3, range); }
BrowseOptions* IdxBrowseClient::getOptions() { return objectField<BrowseOptions>(7, 4); }
void IdxBrowseClient::setOptions(BrowseOptions* options) { setObjectField<BrowseOptions>(7, 4, options); }
BrowseMode* IdxBrowseClient::getMode() { return objectField<BrowseMode>(8, 5); }
void IdxBrowseClient::setMode(BrowseMode* mode) { setObjectField<BrowseMode>(8, 5, mode); }
BrowseAdvancedOptions* IdxBrowseClient::getAdvOptions() { return objectField<BrowseAdvancedOptions>(11, 6); }
void IdxBrowseClient::setAdvOptions(BrowseAdvancedOptions* options) {
    setObjectField<BrowseAdvancedOptions>(11, 6, options);
}
std::vector<Query>* IdxBrowseClient::getQueries() { return listField<Query>(12, 7); }
void IdxBrowseClient::setQueries(std::vector<Query>* queries) { setListField<Query>(12, 7, queries); }
MultiEntityBrowseFlags* IdxBrowseClient::getMultiEntityBrowseFlags() {
    return objectField<MultiEntityBrowseFlags>(20, 8);
}
void IdxBrowseClient::setMultiEntityBrowseFlags(MultiEntityBrowseFlags* flags) {
    setObjectField<MultiEntityBrowseFlags>(20, 8, flags);
}

// Only the low 32 bits of the stored value count, matching what setPathType writes. With no
// request or a version-1 request the result is the enumerator of value 0.
BrowsePathType IdxBrowseClient::getPathType() {
    int64_t stored = 0;
    if (BrowseRequest* plain = plainRequest())
        stored = plain->getint64(26);
    else if (SecuredRequestBody* body = securedBody())
        stored = body->getint64(9);
    return static_cast<BrowsePathType>(static_cast<uint32_t>(stored));
}

void IdxBrowseClient::setPathType(BrowsePathType type) {
    // Going through uint32_t prevents sign extension: a type of value -1 would be stored as
    // 4294967295, not as a negative 64-bit number.
    int64_t stored = static_cast<uint32_t>(type);
    if (BrowseRequest* plain = plainRequest())
        plain->setint64(26, stored);
    else if (SecuredRequestBody* body = securedBody())
        body->setint64(9, stored);
}

// A plain request nests the worker id in its index server context, while the inner request of a
// secured one holds it directly.
void IdxBrowseClient::setWorkerId(std::string workerId) {
    if (BrowseRequest* plain = plainRequest())
        contextOf(*plain)->setstring(6, workerId);
    else if (SecuredRequestBody* body = securedBody())
        body->setstring(kInnerWorkerId, workerId);
}

// Field 5 here belongs to the database identity. setJobId also writes a field 5, but in the
// context, one of the objects above it.
void IdxBrowseClient::setViewId(std::string viewId) {
    if (BrowseRequest* plain = plainRequest())
        databaseIdentityOf(*plain)->setstring(5, viewId);
    else if (SecuredRequestBody* body = securedBody())
        body->setstring(kInnerViewId, viewId);
}

void IdxBrowseClient::setJobId(long long jobId) {
    if (BrowseRequest* plain = plainRequest())
        contextOf(*plain)->setint64(5, jobId);
    else if (SecuredRequestBody* body = securedBody())
        body->setint64(kInnerJobId, jobId);
}

void IdxBrowseClient::setComponentId(std::string componentId) {
    if (BrowseRequest* plain = plainRequest())
        databaseIdentityOf(*plain)->setstring(9, componentId);
    else if (SecuredRequestBody* body = securedBody())
        body->setstring(kInnerComponentId, componentId);
}

// False stands both for a flag that is off and for a request with no identity source; any nonzero
// stored value counts as on.
bool IdxBrowseClient::readRequestFlag(int flagField) {
    BrowseRequest* source = identitySource();
    return source && contextOf(*source)->getobject<RequestFlags>(3)->getint64(flagField) != 0;
}

// Switching a flag off stores 0 rather than removing the field, so the field is present after
// either call.
void IdxBrowseClient::writeRequestFlag(int flagField, int securedField, bool on) {
    if (BrowseRequest* plain = plainRequest())
        contextOf(*plain)->getobject<RequestFlags>(3)->setint64(flagField, on ? 1 : 0);
    else if (SecuredRequestBody* body = securedBody())
        body->setint64(securedField, on ? 1 : 0);
}

// Takes one field number because the source is a plain request in either case; writeContextText
// needs two since it writes into the request actually held. User access info, for example, is read
// from 24 but written to 34 when the request is secured.
std::string IdxBrowseClient::readContextText(int contextField) {
    BrowseRequest* source = identitySource();
    return source ? contextOf(*source)->getstring(contextField) : std::string();
}

void IdxBrowseClient::writeContextText(int contextField, int securedField, const std::string& value) {
    if (BrowseRequest* plain = plainRequest())
        contextOf(*plain)->setstring(contextField, value);
    else if (SecuredRequestBody* body = securedBody())
        body->setstring(securedField, value);
}

bool IdxBrowseClient::getCreateRestorVectorFlag() { return readRequestFlag(kFlagRestoreVector); }
void IdxBrowseClient::setCreateRestorVectorFlag(bool on) { writeRequestFlag(kFlagRestoreVector, kInnerRestoreVector, on); }
bool IdxBrowseClient::getShowItemsMarkedDeletedFlag() { return readRequestFlag(kFlagShowDeleted); }
void IdxBrowseClient::setShowItemsMarkedDeletedFlag(bool on) { writeRequestFlag(kFlagShowDeleted, kInnerShowDeleted, on); }
bool IdxBrowseClient::getSynthFullStreamModeFlag() { return readRequestFlag(kFlagSynthFullStream); }
void IdxBrowseClient::setSynthFullStreamModeFlag(bool on) {
    writeRequestFlag(kFlagSynthFullStream, kInnerSynthFullStream, on);
}
std::string IdxBrowseClient::getUserAccessInfo() { return readContextText(kContextUserAccess); }
void IdxBrowseClient::setUserAccessInfo(std::string info) { writeContextText(kContextUserAccess, kInnerUserAccess, info); }
std::string IdxBrowseClient::getExtendedOptions() { return readContextText(kContextExtendedOptions); }
void IdxBrowseClient::setExtendedOptions(std::string options) {
    writeContextText(kContextExtendedOptions, kInnerExtendedOptions, options);
}

// The name sits in the index location of the context, so a secured request has to be converted
// before it can be read.
std::string IdxBrowseClient::getSnMangledName() {
    BrowseRequest* source = identitySource();
    return source ? contextOf(*source)->getobject<IndexLocation>(2)->getstring(7) : std::string();
}

// Uses findobject so that asking for the type does not create objects 21 and 2 in the request; if
// either is absent the answer is 0.
int IdxBrowseClient::getIdxAppType() {
    BrowseRequest* source = identitySource();
    const KZMessageBase* details = source ? source->findobject(21) : nullptr;
    const KZMessageBase* context = details ? details->findobject(2) : nullptr;
    // The double cast keeps the low 32 bits and restores the sign: a stored 4294967295 comes back
    // as -1.
    return context ? static_cast<int32_t>(static_cast<uint32_t>(context->getint64(32))) : 0;
}

// Reads field 38 of the entity, a different value from the context field 32 that getIdxAppType
// returns. Here an absent entity is created empty.
int IdxBrowseClient::getAppType() {
    BrowseRequest* source = identitySource();
    return source ? static_cast<int32_t>(static_cast<uint32_t>(source->getobject<RyEntities::GenericEntity>(3)->getint64(38)))
                  : 0;
}

// Returned by value: changes to the result do not reach the request.
RyEntities::GenericEntity IdxBrowseClient::getEntity() {
    BrowseRequest* source = identitySource();
    return source ? *source->getobject<RyEntities::GenericEntity>(3) : RyEntities::GenericEntity();
}

BrowseRequest IdxBrowseClient::getSuperBrowseRequest() {
    BrowseRequest* source = identitySource();
    return source ? *source : BrowseRequest();
}

// Both kinds carry the session in the outer message, under field 2 or field 1, so a secured
// request needs no conversion here.
std::string IdxBrowseClient::getSessionId() {
    if (BrowseRequest* plain = plainRequest()) return plain->getobject<BrowseSession>(2)->getstring(1);
    if (holdsSecured()) return static_cast<SecuredBrowseRequest*>(request_)->getobject<BrowseSession>(1)->getstring(1);
    return std::string();
}

Indexing::BrowseReq* IdxBrowseClient::getV1BrowseReq() {
    return request_ && request_->getTagID() == Indexing::Tag_BrowseReq ? static_cast<Indexing::BrowseReq*>(request_)
                                                                       : nullptr;
}

// A failed initialisation makes this false even when a version-2 request is still held.
bool IdxBrowseClient::isIndexingV2BrowseRequest() const { return !initFailed_ && (holdsPlain() || holdsSecured()); }

std::string IdxBrowseClient::serializeRequest() { return request_ ? idxbrowse::logText(*request_) : std::string(); }

// True only for a version-1 request whose field 30 is 54 and whose external list is complete and
// holds at least one entry of value 6. Entries 3 and 6 give true, 3 alone gives false.
bool IdxBrowseClient::isCIRequest() {
    Indexing::BrowseReq* v1 = getV1BrowseReq();
    if (isIndexingV2BrowseRequest() || !v1) return false;
    if (static_cast<int32_t>(static_cast<uint32_t>(v1->getint64(30))) != 54) return false;
    // Passing false keeps this query from adding an empty list to the request.
    std::vector<Indexing::ExternalBrowseReq>* external = v1->getlist<Indexing::ExternalBrowseReq>(164, false);
    if (!external || external->empty()) return false;
    bool contentIndex = false;
    for (Indexing::ExternalBrowseReq& entry : *external) {
        const KZMessageBase* info = entry.findobject(2);
        // One entry without the value rejects the whole request, even after a 6 was found. That is
        // why the loop runs on to the end instead of stopping at the first 6.
        if (!info || !info->isset(1)) return false;
        if (static_cast<int32_t>(static_cast<uint32_t>(info->getint64(1))) == 6) contentIndex = true;
    }
    return contentIndex;
}

// Adds bits to those already set and cannot clear any: 4 followed by 1 leaves 5. Version-2
// requests are left untouched.
void IdxBrowseClient::setOperationType(long long bits) {
    Indexing::BrowseReq* v1 = getV1BrowseReq();
    if (!v1) return;
    v1->setint64(3, v1->isset(3) ? (v1->getint64(3) | bits) : bits);
}
