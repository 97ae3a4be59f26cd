// State shared by the store manager and the reader manager: their option bag.
#pragma once

#include "Indexing/Metadata/JobInfoMetadataOptionBag.h"

class CJobInfoMetadataManagerPrivate {
public:
    CJobInfoMetadataManagerPrivate(const std::string& spoolNodeName, const std::string& jobToken, uint64_t logJobID,
                                   uint64_t jobID, uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime,
                                   uint64_t copyPrecedence);
    CJobInfoMetadataManagerPrivate(const std::string& spoolNodeName, uint64_t logJobID, uint64_t jobID,
                                   uint64_t orbgridID, uint64_t subclientID, uint64_t fromTime,
                                   uint64_t copyPrecedence);
    CJobInfoMetadataManagerPrivate();
    // Virtual, so deleting a derived object through a base pointer runs its own destructor too.
    virtual ~CJobInfoMetadataManagerPrivate() = default;

    // Copies of this shared pointer lead to the same bag, so an option changed through one holder
    // is seen by the others. It must stay non-null, since PropagateMetadataForward dereferences it
    // directly.
    CJobInfoMetadataOptionBagPtr optionBag;
};
