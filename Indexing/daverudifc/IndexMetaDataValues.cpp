// Type ids and typed value texts of index metadata: the 32-bit type-id layout, the fixed-width
// hexadecimal texts of typed values, the look-up of an id's kind in the message definitions,
// the conversions by id, and the time stamp a codec object hands out.
#include "daverudifc/IndexMetaDataHelper.h"

#include "base/RyClock.h"
#include "site/ArMgrClientAPI.h"
#include "xml/IdxMetadata.h"
#include "xml/databrowse.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Value kinds: the declared type code of a metadata field minus kTypeCodeBase.
constexpr int kTypeCodeBase = 10000;
// A kind is the declared type code less kTypeCodeBase, so code 10007 gives 7, a signed int. There
// is no entry for 4: a field that declares 10004 still gets kind 4 from getMetadataType, and every
// switch below sends it to its default branch.
enum Kind {
    kText = 1,
    kBoolean = 2,
    kCharacter = 3,
    kSignedShort = 5,
    kUnsignedShort = 6,
    kSignedInt = 7,
    kUnsignedInt = 8,
    kSignedLongLong = 9,
    kUnsignedLongLong = 10,
};

// Offsets added to signed values. The 64-bit one is not 2^63: stored texts use it.
constexpr unsigned int kSignedByteOffset = 0x80;
// The offset moves the smallest value to zero, so the texts sort in number order: -32768 is
// "0000", -1 is "7FFF", 0 is "8000" and 32767 is "FFFF".
constexpr unsigned int kSignedShortOffset = 0x8000;
constexpr unsigned int kSignedIntOffset = 0x80000000u;
// With this offset 0 becomes "7FFFFFFFFFFFFFF8". The eight lowest values wrap round to the top
// texts, "FFFFFFFFFFFFFFF8" to "FFFFFFFFFFFFFFFF", so they sort last, yet each value still has a
// text of its own and decodes back. Changing the constant would shift every value read from stored
// texts.
constexpr unsigned long long kSignedLongLongOffset = 0x7FFFFFFFFFFFFFF8ull;

// Type-id layout.
constexpr int kSchemeShift = 26;
constexpr unsigned int kSchemeMask = 0x1F;
constexpr int kSubsystemShift = 16;
constexpr unsigned int kSubsystemMask = 0x3FF;
constexpr unsigned int kSubsystemLimit = 1024;
constexpr unsigned int kKindMask = 0xFFFF;

// Field of the carrier (databrowse::BrowseItem) that holds an item's metadata, and the
// framework subsystem of the carrier that setXpathMetaData is told.
constexpr int kCarrierMetadataField = 27;
constexpr int kCarrierSubsystem = 100;

// Checks that text has exactly `digits` characters and reads its leading hexadecimal number
// as a formatted read does (white space and a sign first are accepted, what follows the
// digits is not looked at).
template <class Raw>
bool readHex(IndexMetaDataHelper& log, int id, const char* text, unsigned int digits, const char* scanFormat,
             const char* scanFailure, Raw& raw) {
    // A null text is handled as an empty one: it fails the length check and is logged as length 0.
    if (!text) text = "";
    const size_t length = std::strlen(text);
    if (length != digits) {
        log.debug(1, "id %d bad len %u for '%s', expecting %u", id, static_cast<unsigned int>(length), text, digits);
        return false;
    }
    // Raw has to be the type that scanFormat writes (unsigned short for %hX, unsigned int for %X,
    // unsigned long long for %llX). The format arrives as a run-time string, so a mismatch would
    // overwrite memory next to raw or leave part of it unset. scanFailure likewise must take the
    // text first and the id second.
    if (std::sscanf(text, scanFormat, &raw) != 1) {
        log.debug(1, scanFailure, text, id);
        return false;
    }
    return true;
}

// The decimal number at the start of text as the integer kinds read it: white space and a
// sign accepted, 0 when there is none.
long long leadingSigned(const char* text) { return std::strtoll(text, nullptr, 10); }
// The same for the unsigned kinds, so that values above the signed range keep their value.
unsigned long long leadingUnsigned(const char* text) { return std::strtoull(text, nullptr, 10); }

} // namespace

// ---- Type ids.

unsigned int IndexMetaDataHelper::encodeType(unsigned short subsystemId, RYIndexing::MetaDataEncodingScheme scheme,
                                             unsigned short kind, bool flag) {
    // Refusing a zero part leaves 0 free as the failure result: no valid id can be 0, and the
    // record format refuses type 0 as well.
    if (kind == 0) {
        debug(1, "encodeType: metaDataKind must be nonzero");
        return 0;
    }
    const unsigned int flagBit = flag ? 1u << 31 : 0;
    // 1023 is the largest number that fits the ten bits 16 to 25; a larger one would spill into
    // the scheme bits.
    if (subsystemId == 0 || subsystemId >= kSubsystemLimit) {
        debug(1, "encodeType: subsystemId must be nonzero and less than %u", kSubsystemLimit);
        return 0;
    }
    if (scheme < RYIndexing::MetaDataEncodingSchemeFirst || scheme > RYIndexing::MetaDataEncodingSchemeLast) {
        debug(1, "encodeType: invalid encodingScheme %d", static_cast<int>(scheme));
        return 0;
    }
    // Subsystem 100, scheme 1, kind 5 without the flag gives 0x04000000 | 0x00640000 | 0x0005 =
    // 0x04640005; with the flag it is 0x84640005.
    return flagBit | static_cast<unsigned int>(scheme) << kSchemeShift |
           static_cast<unsigned int>(subsystemId) << kSubsystemShift | kind;
}

int IndexMetaDataHelper::decodeType(unsigned int id, unsigned short& subsystemId,
                                    RYIndexing::MetaDataEncodingScheme& scheme, unsigned short& kind, bool& flag) {
    // The five-bit mask drops the flag bit, which the shift leaves just above the scheme:
    // 0x84640005 >> 26 is 0x21, and masked it is scheme 1. Five bits can hold up to 31, hence the
    // range check that follows.
    const int encoded = static_cast<int>((id >> kSchemeShift) & kSchemeMask);
    if (encoded < RYIndexing::MetaDataEncodingSchemeFirst || encoded > RYIndexing::MetaDataEncodingSchemeLast) {
        debug(1, "decodeType: invalid encodingScheme %d", encoded);
        return -1;
    }
    scheme = static_cast<RYIndexing::MetaDataEncodingScheme>(encoded);
    subsystemId = static_cast<unsigned short>((id >> kSubsystemShift) & kSubsystemMask);
    if (subsystemId == 0) {
        debug(1, "decodeType: invalid subsystemId in type id %u (0x%X)", id, id);
        return -1;
    }
    flag = (id >> 31) != 0;
    kind = static_cast<unsigned short>(id & kKindMask);
    return 0;
}

// ---- Encoders: uppercase hexadecimal, zero-padded to the width, into the scratch text.

const char* IndexMetaDataHelper::hexText(unsigned long long value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    // Fills from the right, lowest four bits first, so unused places on the left become zeros:
    // 0x1F4 in 4 digits gives "01F4". Bits above the width are dropped. The widest call asks for
    // 16 digits, well within scratch_.
    for (int i = digits - 1; i >= 0; --i) {
        scratch_[i] = kDigits[value & 0xF];
        value >>= 4;
    }
    scratch_[digits] = '\0';
    return scratch_;
}

// A boolean is a single digit without padding or offset, unlike the other encoders.
const char* IndexMetaDataHelper::encodeBoolean(bool value) {
    std::strcpy(scratch_, value ? "1" : "0");
    return scratch_;
}

// Going through unsigned char gives the same text whether plain char is signed or not. 'A' (0x41)
// less 0x80, cut to eight bits, is "C1".
const char* IndexMetaDataHelper::encodeSignedByte(char value) {
    return hexText(static_cast<unsigned char>(static_cast<unsigned char>(value) - kSignedByteOffset), 2);
}

const char* IndexMetaDataHelper::encodeUnsignedByte(unsigned char value) { return hexText(value, 2); }

// Modulo 2^16, subtracting 0x8000 is the same as adding it, so this matches the offset rule: 5
// gives "8005".
const char* IndexMetaDataHelper::encodeSignedShort(short value) {
    return hexText(static_cast<unsigned short>(static_cast<unsigned short>(value) - kSignedShortOffset), 4);
}

const char* IndexMetaDataHelper::encodeUnsignedShort(unsigned short value) { return hexText(value, 4); }

// The arithmetic is unsigned, so it wraps instead of overflowing: 10 gives "8000000A" and -1 gives
// "7FFFFFFF".
const char* IndexMetaDataHelper::encodeSignedInt(int value) {
    return hexText(static_cast<unsigned int>(value) - kSignedIntOffset, 8);
}

const char* IndexMetaDataHelper::encodeUnsignedInt(unsigned int value) { return hexText(value, 8); }

// This one has to add, because the 64-bit offset is not half the range and subtracting it would
// give another text. 5 becomes "7FFFFFFFFFFFFFFD" and -1 becomes "7FFFFFFFFFFFFFF7".
const char* IndexMetaDataHelper::encodeSignedLongLong(long long value) {
    return hexText(static_cast<unsigned long long>(value) + kSignedLongLongOffset, 16);
}

const char* IndexMetaDataHelper::encodeUnsignedLongLong(unsigned long long value) { return hexText(value, 16); }

// ---- Decoders.

int IndexMetaDataHelper::decodeSignedByte(int id, const char* text, char& value) {
    // %hX stores an unsigned short, so the byte is read into one and narrowed afterwards; reading
    // straight into a char would write past it.
    unsigned short raw = 0;
    if (!readHex(*this, id, text, 2, "%hX", "sscanf failed for '%s' id %d signed byte", raw)) return -1;
    // Reverses encodeSignedByte: "C1" is 0xC1 - 0x80 = 0x41, 'A'.
    value = static_cast<char>(static_cast<unsigned char>(raw - kSignedByteOffset));
    return 0;
}

int IndexMetaDataHelper::decodeUnsignedByte(int id, const char* text, unsigned char& value) {
    unsigned short raw = 0;
    if (!readHex(*this, id, text, 2, "%hX", "sscanf failed for '%s' id %d unsigned byte", raw)) return -1;
    value = static_cast<unsigned char>(raw);
    return 0;
}

int IndexMetaDataHelper::decodeSignedShort(int id, const char* text, short& value) {
    unsigned short raw = 0;
    if (!readHex(*this, id, text, 4, "%hX", "sscanf failed for '%s id %d' signed short", raw)) return -1;
    // The difference is cut to 16 bits before it is taken as signed: "7FFF" gives 0x7FFF - 0x8000
    // = 0xFFFF, which is -1.
    value = static_cast<short>(static_cast<unsigned short>(raw - kSignedShortOffset));
    return 0;
}

int IndexMetaDataHelper::decodeUnsignedShort(int id, const char* text, unsigned short& value) {
    unsigned short raw = 0;
    if (!readHex(*this, id, text, 4, "%hX", "sscanf failed for '%s id %d' unsigned short", raw)) return -1;
    value = raw;
    return 0;
}

int IndexMetaDataHelper::decodeSignedInt(int id, const char* text, int& value) {
    unsigned int raw = 0;
    if (!readHex(*this, id, text, 8, "%X", "sscanf failed for '%s' id %d signed int", raw)) return -1;
    // "8000000A" less 0x80000000 is 10; "7FFFFFFF" wraps to 0xFFFFFFFF, which is -1.
    value = static_cast<int>(raw - kSignedIntOffset);
    return 0;
}

int IndexMetaDataHelper::decodeUnsignedInt(int id, const char* text, unsigned int& value) {
    unsigned int raw = 0;
    if (!readHex(*this, id, text, 8, "%X", "sscanf failed for '%s' id %d unsigned int", raw)) return -1;
    value = raw;
    return 0;
}

int IndexMetaDataHelper::decodeSignedLongLong(int id, const char* text, long long& value) {
    unsigned long long raw = 0;
    if (!readHex(*this, id, text, 16, "%llX", "sscanf failed for '%s' id %d signed long long", raw)) return -1;
    // Unsigned subtraction also brings back the eight wrapped values: "FFFFFFFFFFFFFFF8" gives
    // 0x8000000000000000, the lowest long long.
    value = static_cast<long long>(raw - kSignedLongLongOffset);
    return 0;
}

int IndexMetaDataHelper::decodeUnsignedLongLong(int id, const char* text, unsigned long long& value) {
    unsigned long long raw = 0;
    if (!readHex(*this, id, text, 16, "%llX", "sscanf failed for '%s' id %d unsigned long long", raw)) return -1;
    value = raw;
    return 0;
}

// ---- Kinds and conversions by id.

int IndexMetaDataHelper::initMetaDataTypes() {
    // The flag belongs to the object, so each new object registers again on its first look-up. No
    // lock is taken here; getMetadataType calls this with lock_ held.
    if (!registered_) {
        databrowse::RegisterSubsystem();
        IdxMetadata::RegisterSubsystem();
        registered_ = true;
    }
    return 0;
}

// encodeData and decodeData call this while they already hold lock_, so the lock must be one that
// the same thread can take again.
int IndexMetaDataHelper::getMetadataType(int id) {
    // The lock keeps the type cache whole when callers of getMetaDataLength and of the
    // conversions share the object across threads.
    RyCriticalSectionLock hold(&lock_);
    if (initMetaDataTypes() != 0) return -1;
    // An id with its top bit set is a negative int and stays negative when widened. The cache, the
    // probe and the comparison below all use this same key, so they agree on such ids.
    const int64_t key = id;
    auto cached = typeCache_.find(key);
    if (cached != typeCache_.end()) return cached->second;

    // Ask the definitions: write the id into an item's metadata and list what was written.
    databrowse::BrowseItem carrier;
    IdxMetadata::IdxMetaData* metadata = carrier.getobject<IdxMetadata::IdxMetaData>(kCarrierMetadataField);
    const std::vector<XPathMetaData> probe = {XPathMetaData(key, "0")};
    // Taken through unsigned int so that an id with its top bit set is logged as its 32-bit
    // number, 2221146117 for 0x84640005, and not as a sign-extended one.
    const unsigned long shown = static_cast<unsigned int>(id);
    if (!metadata || XMLMetaData::setXpathMetaData(metadata, probe, kCarrierSubsystem) != 0) {
        debug(1, "getMetadataType: failed to decode metadata for id [%lu]", shown);
        return -1;
    }
    std::vector<XPathMetaData> listed;
    // The listing starts from the carrier, not from metadata, and only the id and type of its
    // entries are used; the probe's "0" is never read back.
    if (XMLMetaData::getXpathMetaData(&carrier, listed, false) != 0) {
        debug(1, "getMetadataType: failed to get metadata information from xml subsystem for id [%lu]", shown);
        return -1;
    }
    for (const XPathMetaData& entry : listed) {
        if (entry.id != key) continue;
        // The kind is not checked against the enum: an unlisted one is cached and returned too,
        // and the callers' default branches deal with it.
        const int kind = entry.type - kTypeCodeBase;
        typeCache_.emplace(key, kind);
        return kind;
    }
    // The id was written but not listed. Nothing is logged or cached here; the callers log the
    // failure.
    return -1;
}

unsigned int IndexMetaDataHelper::getMetaDataLength(unsigned int id) {
    // These are widths of the binary value, not of its text, which takes two hexadecimal digits
    // per byte: a short is 2 here and 4 characters when encoded. A failed look-up (-1) ends in the
    // default branch along with the unlisted kinds.
    switch (getMetadataType(static_cast<int>(id))) {
    case kText:
    case kBoolean: return 0;
    case kCharacter: return 1;
    case kSignedShort:
    case kUnsignedShort: return 2;
    case kSignedInt:
    case kUnsignedInt: return 4;
    case kSignedLongLong:
    case kUnsignedLongLong: return 8;
    default: debug(1, "encodeData: unknown metadata type [%d]", static_cast<int>(id)); return 0;
    }
}

// The pointer must lead to an object of exactly the id's kind, since its width is taken from the
// definitions alone. A char* argument selects the text overload below, so a caller with a binary
// character has to pass it as void*.
const char* IndexMetaDataHelper::encodeData(int id, void* value) {
    RyCriticalSectionLock hold(&lock_);
    const int kind = getMetadataType(id);
    if (kind == -1) {
        debug(1, "encodeData: failed to decode metadata type [%d]", id);
        return nullptr;
    }
    if (!value) {
        debug(1, "encodeData: no value for metadata type [%d]", id);
        return nullptr;
    }
    switch (kind) {
    // Text comes back as the caller's own pointer, not a copy in scratch_, so it lives only as
    // long as the caller's value.
    case kText: return static_cast<const char*>(value);
    case kBoolean: return encodeBoolean(*static_cast<const bool*>(value));
    case kCharacter: return encodeSignedByte(*static_cast<const char*>(value));
    case kSignedShort: return encodeSignedShort(*static_cast<const short*>(value));
    case kUnsignedShort: return encodeUnsignedShort(*static_cast<const unsigned short*>(value));
    case kSignedInt: return encodeSignedInt(*static_cast<const int*>(value));
    case kUnsignedInt: return encodeUnsignedInt(*static_cast<const unsigned int*>(value));
    case kSignedLongLong: return encodeSignedLongLong(*static_cast<const long long*>(value));
    case kUnsignedLongLong: return encodeUnsignedLongLong(*static_cast<const unsigned long long*>(value));
    default: debug(1, "encodeData: unknown metadata type [%d]", kind); return nullptr;
    }
}

// The lock ends with the call while the result may sit in scratch_, so the caller must use or copy
// it before any other encoder call on this object.
const char* IndexMetaDataHelper::encodeData(int id, const char* text) {
    RyCriticalSectionLock hold(&lock_);
    const int kind = getMetadataType(id);
    if (kind == -1) {
        debug(1, "encodeData: failed to decode metadata type [%d]", id);
        return nullptr;
    }
    if (!text) {
        debug(1, "encodeData: no value for metadata type [%d]", id);
        return nullptr;
    }
    // The 16- and 32-bit kinds cut the number to their width; the unsigned 32- and 64-bit kinds
    // read it unsigned, so that values above the signed range keep their value.
    switch (kind) {
    // Both kinds come back as the caller's pointer, unconverted; a boolean given as "true" stays
    // "true" and is not turned into "1".
    case kText:
    case kBoolean: return text;
    // Only the first character counts. An empty text supplies its NUL, which encodes as "80".
    case kCharacter: return encodeSignedByte(text[0]);
    // "70000" is cut to 70000 - 65536 = 4464 (0x1170), and with the offset becomes "9170".
    case kSignedShort: return encodeSignedShort(static_cast<short>(leadingSigned(text)));
    // Read as signed and then cut to 16 bits, so "-1" gives "FFFF" and "70000" gives "1170".
    case kUnsignedShort: return encodeUnsignedShort(static_cast<unsigned short>(leadingSigned(text)));
    case kSignedInt: return encodeSignedInt(static_cast<int>(leadingSigned(text)));
    case kUnsignedInt: return encodeUnsignedInt(static_cast<unsigned int>(leadingUnsigned(text)));
    // A number outside the long long range is clamped by strtoll to the nearest limit, not
    // wrapped.
    case kSignedLongLong: return encodeSignedLongLong(leadingSigned(text));
    case kUnsignedLongLong: return encodeUnsignedLongLong(leadingUnsigned(text));
    default: debug(1, "encodeData: unknown metadata type [%d]", kind); return nullptr;
    }
}

int IndexMetaDataHelper::decodeData(int id, std::string& value) {
    RyCriticalSectionLock hold(&lock_);
    const int kind = getMetadataType(id);
    if (kind == -1) {
        debug(1, "decodeData: failed to decode metadata type [%d]", id);
        return -1;
    }
    const char* text = value.c_str();
    // The longest result has 20 characters, as in -9223372036854775808 or 18446744073709551615, so
    // 32 bytes leave room for the NUL.
    char plain[32];
    int rc = 0;
    switch (kind) {
    case kText:
    // These are stored as plain text already. They return at once because plain is unset here and
    // must not reach the assignment at the end.
    case kBoolean: return 0;
    case kCharacter: {
        char decoded = 0;
        // "80" decodes to NUL, which ends plain at once and makes value empty, the counterpart of
        // encodeData turning an empty text into "80".
        if ((rc = decodeSignedByte(id, text, decoded)) == 0) std::snprintf(plain, sizeof plain, "%c", decoded);
        break;
    }
    case kSignedShort: {
        short decoded = 0;
        if ((rc = decodeSignedShort(id, text, decoded)) == 0) std::snprintf(plain, sizeof plain, "%hd", decoded);
        break;
    }
    case kUnsignedShort: {
        unsigned short decoded = 0;
        if ((rc = decodeUnsignedShort(id, text, decoded)) == 0) std::snprintf(plain, sizeof plain, "%hu", decoded);
        break;
    }
    case kSignedInt: {
        int decoded = 0;
        if ((rc = decodeSignedInt(id, text, decoded)) == 0) std::snprintf(plain, sizeof plain, "%d", decoded);
        break;
    }
    case kUnsignedInt: {
        unsigned int decoded = 0;
        if ((rc = decodeUnsignedInt(id, text, decoded)) == 0) std::snprintf(plain, sizeof plain, "%u", decoded);
        break;
    }
    case kSignedLongLong: {
        long long decoded = 0;
        if ((rc = decodeSignedLongLong(id, text, decoded)) == 0) std::snprintf(plain, sizeof plain, "%lld", decoded);
        break;
    }
    case kUnsignedLongLong: {
        unsigned long long decoded = 0;
        if ((rc = decodeUnsignedLongLong(id, text, decoded)) == 0)
            std::snprintf(plain, sizeof plain, "%llu", decoded);
        break;
    }
    default: debug(1, "decodeData: unknown metadata type [%d]", kind); return -1;
    }
    // text points into value, so value is replaced only once decoding has succeeded; until then it
    // keeps the encoded text.
    if (rc != 0) return -1;
    value = plain;
    return 0;
}

// ---- Time.

unsigned long IndexMetaDataHelper::getCurTime() {
    // 0 stands for "not asked yet". No lock is taken here or in getEncodedTime, so both belong on
    // the thread that owns the object.
    if (cachedTime_ == 0) {
        unsigned long seconds = 0;
        ArMgrClientAPI archiveManager;
        if (archiveManager.getHelmhostTime(seconds) != 0) {
            debug(1, "getCurrentTime: cannot determine Helmhost time");
            seconds = static_cast<unsigned long>(ryclock::now());
        }
        // The local time used after a failed request is kept as well, so this object does not ask
        // the server again and its stamps stay the same throughout.
        cachedTime_ = seconds;
    }
    return static_cast<unsigned long>(cachedTime_);
}

std::string& IndexMetaDataHelper::getEncodedTime() {
    // Copying into encodedTime_ keeps the stamp when later encoder calls reuse scratch_, although
    // this first call overwrites whatever text was there. Time 1000 gives "00000000000003E8". The
    // caller receives a reference to the member itself, so changing it changes what later calls
    // return.
    if (encodedTime_.empty()) encodedTime_ = encodeUnsignedLongLong(getCurTime());
    return encodedTime_;
}
