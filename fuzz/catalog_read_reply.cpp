// Fuzz target of the remote catalog file's read-reply decoder: the first four bytes are the
// length asked for (at most 64 KB), the rest the reply's XML text. A reply is either refused
// or copies exactly what it announced, never more than was asked, into a buffer of exactly
// the asked size (so that a sanitizer sees any overrun).
#include "msgRouter.h"
#include "xml/Indexing.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        KZXmlLimits limits;
        limits.maxBytes = size_t(1) << 20;
        KZMessageBase::setXmlLimits(limits);
        Indexing::RegisterSubsystem();
        return true;
    }();
    (void)ready;
    if (size < 4) return 0;
    uint32_t asked = 0;
    std::memcpy(&asked, data, 4);
    asked %= 65537;
    std::unique_ptr<KZMessageBase> reply(
        KZMessageBase::createFromXml(std::string(reinterpret_cast<const char*>(data) + 4, size - 4), nullptr));
    if (!reply) return 0;
    const unsigned long long value = static_cast<unsigned long long>(reply->getint64(catalogwire::kRespValue));
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[asked ? asked : 1]);
    unsigned int copied = 12345;
    int result = decodeCatalogReadReply(*reply, value, asked, buffer.get(), asked, copied);
    if (result == 0 && (copied != value || copied > asked)) std::abort();
    if (result != 0 && copied != 0) std::abort();
    return 0;
}
