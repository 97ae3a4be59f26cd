// The definition a data file keeps in its meta record: the file and index definition (as given
// by an IFIL), the field schema (as given by PUTDODA), index conditions and resources.
#pragma once

#include "isam/ctree.h"

#include <cstdint>
#include <string>
#include <vector>

namespace isam {

struct SegmentDef {
    int16_t field = 0;  // field number in the schema
    int16_t length = 0; // bytes in the key
    int16_t mode = ctSEG_SCHEMA;
};

struct IndexDefinition {
    int16_t keyLength = 0; // the duplicate suffix included
    int16_t keyType = 0;
    int16_t duplicates = 0;
    int16_t nullKey = 0;
    int16_t emptyChar = 0;
    std::vector<SegmentDef> segments;
    std::string condition; // empty: every record gets a key
    bool sameKeys(const IndexDefinition& other) const;
};

struct FieldDef {
    std::string name;
    uint16_t type = 0;
    uint16_t length = 0;
    uint32_t offset = 0; // in the record (variable-length strings: in field order after the fixed part)
};

struct Resource {
    uint32_t type = 0;
    int32_t number = -1;
    std::vector<uint8_t> bytes; // the record as the caller gave it
};

struct Definition {
    uint16_t recordLength = 0;
    uint16_t dataExtend = 0;
    uint16_t indexExtend = 0;
    int16_t dataMode = 0;
    int16_t indexMode = 0;
    std::vector<IndexDefinition> indexes;
    bool hasSchema = false;
    std::vector<FieldDef> fields;
    std::vector<Resource> resources;

    std::vector<uint8_t> encode() const;
    // Refuses (false) anything that does not parse completely within the bytes given.
    bool decode(const uint8_t* bytes, size_t length);

    // File and index definitions of an IFIL (0 or 749 for a definition that cannot be used).
    int takeIfil(const IFIL& ifil);
    // The field schema of a DODA array: offsets relative to the record (749 when unusable).
    int takeDoda(const DODA* doda, unsigned count);
    // Whether two definitions give the same keys for the same records.
    bool sameKeysAs(const Definition& other) const;

    // The size GETIFIL needs, and the IFIL image it fills (pointers into the buffer).
    size_t ifilImageSize(const std::string& name) const;
    void fillIfilImage(const std::string& name, uint8_t* buffer) const;

    Resource* findResource(uint32_t type, int32_t number);
};

} // namespace isam
