/*
 * Gives a store or reader manager the option bag it works from. The two shorter constructors
 * delegate to the eight-argument one, so the bag is made in one place and is present once
 * construction ends. The arguments are not kept here; they go straight into the bag, and later
 * reads and changes happen there.
 */
#include "Indexing/Metadata/JobInfoMetadataManagerPrivate.h"

CJobInfoMetadataManagerPrivate::CJobInfoMetadataManagerPrivate(const std::string& spoolNodeName,
                                                               const std::string& jobToken, uint64_t logJobID,
                                                               uint64_t jobID, uint64_t orbgridID,
                                                               uint64_t subclientID, uint64_t fromTime,
                                                               uint64_t copyPrecedence)
    : optionBag(boost::make_shared<CJobInfoMetadataOptionBag>(spoolNodeName, jobToken, logJobID, jobID, orbgridID,
                                                              subclientID, fromTime, copyPrecedence)) {}

// The job token is left empty. The log job ID comes before the job ID, and both are uint64_t, so
// swapped arguments still compile.
CJobInfoMetadataManagerPrivate::CJobInfoMetadataManagerPrivate(const std::string& spoolNodeName, uint64_t logJobID,
                                                               uint64_t jobID, uint64_t orbgridID,
                                                               uint64_t subclientID, uint64_t fromTime,
                                                               uint64_t copyPrecedence)
    : CJobInfoMetadataManagerPrivate(spoolNodeName, "", logJobID, jobID, orbgridID, subclientID, fromTime,
                                     copyPrecedence) {}

// With zero ids the bag has its entries but names no job.
CJobInfoMetadataManagerPrivate::CJobInfoMetadataManagerPrivate()
    : CJobInfoMetadataManagerPrivate("", "", 0, 0, 0, 0, 0, 0) {}
