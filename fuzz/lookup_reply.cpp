// Look-up reply decoding over arbitrary bytes: the bytes as the XML text of a reply batch,
// read into result records with their metadata. No crash; every item of the reply becomes one
// record.
#include "remoteIndexOps/LookupReplyDecoder.h"
#include "xml/KZMessages.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<KZMessageBase> reply(KZMessageBase::createFromXml(text));
    if (!reply) return 0;
    FetchIndexInfoResp batch;
    decodeLookupBatch(*reply, true, batch);
    const KZObjectList* items = reply->findobjectlist(1);
    if (batch.items.size() != (items ? items->size() : 0)) abort();
    isLastLookupBatch(*reply);
    return 0;
}
