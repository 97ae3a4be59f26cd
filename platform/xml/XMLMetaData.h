// XPath metadata of the framework: each set integer or text field below an
// IdxMetadata::IdxMetaData is one entry (id, path, value as text, type code 10000 + kind),
// as the index metadata records carry them. Also the decoder helpers that read enumeration
// annotations.
#pragma once

#include "xml/KZMessageBase.h"

#include <cstdint>
#include <string>
#include <vector>

// One entry of a message's XPath metadata. The id is the leaf's 32-bit XPath id widened with
// its sign, as the metadata codec compares it; the type code is 10000 + the metadata kind
// (1 text, 2 boolean, 3 character, 5/6 signed/unsigned 16-bit, 7/8 32-bit, 9/10 64-bit).
struct XPathMetaData {
    XPathMetaData() = default;
    XPathMetaData(int64_t id, std::string value) : id(id), value(std::move(value)) {}

    int64_t id = 0;
    std::string path;
    std::string value;
    int32_t type = 0;
    bool firstFlag = false;
    bool secondFlag = false;  // carried into bit 1 of a metadata record's flags
};

class XMLMetaData {
public:
    XMLMetaData() = default;

    // The entries of the metadata that message holds: message is an IdxMetadata::IdxMetaData,
    // a databrowse::BrowseItem (its field 27) or a databrowse::BrowseData (field 21, then 14).
    // 0 with the entries appended (list emptied first unless append), in the order of the
    // class definitions; -1 for a null message or one of another class. Metadata that is
    // absent gives 0 and no entries.
    static int getXpathMetaData(const KZMessageBase* message, std::vector<XPathMetaData>& list, bool append);
    // Writes each entry's value into the leaf its id names, making the nested messages on the
    // way (in a carrier, its metadata too). carrierSubsystem is the carrier's framework
    // subsystem (100); it is not needed to find the leaves. -1, with nothing written, when the
    // message is not one of the classes above, an id names no leaf, or a value does not fit
    // its leaf's kind.
    static int setXpathMetaData(KZMessageBase* message, const std::vector<XPathMetaData>& list, int carrierSubsystem);
    // The same for received values, which must not be lost. Every entry of list, then every
    // entry of undecoded (values whose text is still encoded), is written into the leaf its id
    // names; an undecoded value goes there as its text, so only a text leaf takes it. What no
    // leaf takes (an id that names no leaf, a value that does not fit its number leaf) is
    // appended as (id as an unsigned 32-bit number, value text) to the metadata's list of
    // undecoded values (IdxMetadata::kUndecodedValuesField).
    // -1 only when the message is not one of the classes above or a write fails. The entries'
    // values are moved into the message.
    static int setXpathMetaDataKeepingRest(KZMessageBase* message, std::vector<XPathMetaData>&& list,
                                           std::vector<XPathMetaData>&& undecoded, int carrierSubsystem);
};

// Decoder of enumeration annotations.
class XMLDecoder {
public:
    int initialize() { return 0; }
    // Copies the annotation of the member named memberName of the enumeration def into
    // annotation (an Annotation::SearchCriteriaDef: field 0, the data type). 0, or -1 when def
    // is no enumeration, the member does not exist or annotation is null.
    static int FillAnnotation(const KZClassDef* def, KZMessageBase* annotation, const std::string& memberName);
};

class XMLSerializationSupport {
public:
    int initialize() { return 0; }
};
