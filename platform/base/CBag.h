// CBag: the platform's typed key/value bag with a canonical text form.
//
// Values are texts (any bytes, NUL included), unsigned 64-bit numbers, ints or bools. Read
// converts between them where the meaning is plain: every value reads as text ("1"/"0" for a
// bool, decimal for numbers); an unsigned number reads from an unsigned, a non-negative int,
// a bool or a decimal text; a bool from a bool, a number (non-zero is true) or the texts
// "1", "0", "true", "false". A missing key is Win32 1168 and leaves `out` as the caller set it;
// a value that does not convert is Win32 13, `out` untouched too.
//
// Text form (GetSerializedData), canonical: equal bags give equal bytes.
//
//   <CBag v="1">\n
//   <I k="KEY" t="T">VALUE</I>\n        one line per key, keys in ascending byte order
//   </CBag>\n
//
// T is s (text), u (unsigned 64-bit, decimal), i (int, decimal, '-' for negatives) or
// b ("1"/"0"). In KEY and VALUE the bytes & < > " are written &amp; &lt; &gt; &quot; and the
// bytes 0x00-0x1F and 0x7F as &#xHH; (two upper-case hex digits), so that the text survives
// an XML field (no newline or blank normalisation) and a NUL-terminated record. Every other
// byte (UTF-8 included) stands as it is.
//
// LoadSerializedData parses strictly and linearly into a new map that replaces the bag's
// content only on success: an unknown T, a bad number, a duplicate key, a bad escape, an
// unescaped & < > " or control byte, a cut text or trailing bytes are Win32 13 and leave the
// bag as it was. Hex digits of &#xHH; may be of either case.
#pragma once

#include "base/COzError.h"

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <string>

class CBag {
public:
    CBag() = default;
    virtual ~CBag() = default;

    COzError Write(const std::string& key, const std::string& value);
    COzError Write(const std::string& key, const char* value);
    COzError Write(const std::string& key, uint64_t value);
    COzError Write(const std::string& key, int value);
    COzError Write(const std::string& key, bool value);
    // An any holding std::string or const char*; anything else is Win32 13.
    COzError WriteAny(const std::string& key, const boost::any& value);

    COzError Read(const std::string& key, std::string& out) const;
    COzError Read(const std::string& key, uint64_t& out) const;
    COzError Read(const std::string& key, bool& out) const;

    // Every key in ascending byte order.
    std::list<std::string> allKeys() const;

    COzError GetSerializedData(std::string& out) const;
    COzError LoadSerializedData(const std::string& text);

    // One stored value: its type letter (s, u, i, b) and its text in the canonical form.
    struct Item {
        char type;
        std::string text;
        bool operator==(const Item& other) const { return type == other.type && text == other.text; }
    };
    using Items = std::map<std::string, Item>;

private:
    COzError find(const std::string& key, const Item*& item) const;
    Items items_;
};

typedef boost::shared_ptr<CBag> CBagPtr;
