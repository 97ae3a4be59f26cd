/*
 * Picks the reader type for a metadata class and builds it, either as a full reader or as the
 * private object behind one. The factory stores its constructor arguments, and the overloads
 * taking only a class read them back. Both routes apply the override before choosing a type. The
 * full route also checks the ids and initializes the reader, giving null on failure; the private
 * route leaves both to its caller.
 */
#include "Indexing/Metadata/JobInfoMetadataReader.h"

#include "Indexing/Metadata/JobInfoIndexDBReaderPrivate.h"
#include "Indexing/Metadata/JobInfoMetadataFactoryPrivate.h"
#include "Indexing/Metadata/JobInfoRemoteFileCacheReaderPrivate.h"

#include <boost/interprocess/exceptions.hpp>
#include <boost/make_shared.hpp>

// Readers are given no job token, so that argument is empty text.
CJobInfoMetadataReaderFactory::CJobInfoMetadataReaderFactory(const std::string& name, uint64_t logJobId,
                                                             uint64_t jobId, uint64_t orbgridId, uint64_t subclientId,
                                                             uint64_t fromTime, uint64_t copyPrecedence)
    : factoryPrivate(boost::make_shared<CJobInfoMetadataFactoryPrivate>(name, "", logJobId, jobId, orbgridId,
                                                                        subclientId, fromTime, copyPrecedence)) {}

// One job ID fills both the log job ID and the job ID; start time and copy precedence are 0.
CJobInfoMetadataReaderFactory::CJobInfoMetadataReaderFactory(const std::string& name, uint64_t jobId,
                                                             uint64_t orbgridId, uint64_t subclientId)
    : CJobInfoMetadataReaderFactory(name, jobId, jobId, orbgridId, subclientId, 0, 0) {}

CJobInfoMetadataReaderFactory::~CJobInfoMetadataReaderFactory() = default;

CJobInfoMetadataReaderPtr CJobInfoMetadataReaderFactory::GetInstance(const std::string& name, uint64_t logJobId,
                                                                     uint64_t jobId, uint64_t orbgridId,
                                                                     uint64_t subclientId, uint64_t fromTime,
                                                                     uint64_t copyPrecedence, uint32_t metadataClass) {
    RY_TRACE_FUNCTION();
    // The log job ID and name are not checked. A factory built with zero ids therefore gets null
    // here, though it can still supply a private instance.
    if (jobId == 0 || orbgridId == 0 || subclientId == 0) {
        RYLOG(-1, "Invalid arguments");
        return CJobInfoMetadataReaderPtr();
    }
    // Has to run before the branch below, because the resulting class decides which type is built.
    factoryPrivate->GetMetadataReaderRegOverride(metadataClass); // a failure keeps the class asked
    CJobInfoMetadataReaderPtr reader;
    try {
        // Only 2 selects the remote file cache. Any other value, 0 included, gives the index
        // reader, whereas GetPrivateInstance has a separate type for 0.
        if (metadataClass == 2)
            reader = boost::make_shared<CJobInfoRemoteFileCacheReader>();
        else
            reader = boost::make_shared<CJobInfoIndexDBReader>();
    } catch (const boost::interprocess::bad_alloc&) {
        RYLOG(-1, "Failed to instantiate metadata store object");
        return CJobInfoMetadataReaderPtr();
    }
    // The reader was default-constructed, so this call is what hands it the ids. If it fails, the
    // only reference is dropped on return and the caller gets null instead of a half-ready reader.
    COzError err = reader->initialize(name, logJobId, jobId, orbgridId, subclientId, fromTime, copyPrecedence);
    if (err.IsError()) {
        RYLOG(-1, "Failed to initialize metadata reader object [%s]", err.AsString().c_str());
        return CJobInfoMetadataReaderPtr();
    }
    return reader;
}

CJobInfoMetadataReaderPtr CJobInfoMetadataReaderFactory::GetInstance(const std::string& name, uint64_t jobId,
                                                                     uint64_t orbgridId, uint64_t subclientId,
                                                                     uint32_t metadataClass) {
    return GetInstance(name, jobId, jobId, orbgridId, subclientId, 0, 0, metadataClass);
}

CJobInfoMetadataReaderPtr CJobInfoMetadataReaderFactory::GetInstance(uint32_t metadataClass) {
    const CJobInfoMetadataFactoryPrivate& f = *factoryPrivate;
    // The ids are all uint64_t, so their order here must match the long overload by hand: log job,
    // job, orbgrid, subclient. The stored job start time goes in as fromTime.
    return GetInstance(f.GetSpoolNode(), f.GetLogJobId(), f.GetJobId(), f.GetOrbgridId(), f.GetSubclientId(),
                       f.GetJobStartTime(), f.GetCopyPrecedence(), metadataClass);
}

// Zero ids are accepted, which CJobInfoMetadataReader's class-only constructor relies on. The ids
// go to the object's constructor, but initialize is not called.
CJobInfoMetadataReaderPrivatePtr CJobInfoMetadataReaderFactory::GetPrivateInstance(
    const std::string& name, uint64_t logJobId, uint64_t jobId, uint64_t orbgridId, uint64_t subclientId,
    uint64_t fromTime, uint64_t copyPrecedence, uint32_t metadataClass) {
    RY_TRACE_FUNCTION();
    factoryPrivate->GetMetadataReaderRegOverride(metadataClass);
    try {
        // Tested after the override, so a request for class 0 can still end in one of the other
        // types.
        if (metadataClass == 0)
            return boost::make_shared<CJobInfoMetadataReaderPrivate>(name, logJobId, jobId, orbgridId, subclientId,
                                                                     fromTime, copyPrecedence);
        if (metadataClass == 2)
            return boost::make_shared<CJobInfoRemoteFileCacheReaderPrivate>(name, logJobId, jobId, orbgridId,
                                                                            subclientId, fromTime, copyPrecedence);
        // Classes other than 0 and 2 end here.
        return boost::make_shared<CJobInfoIndexDBReaderPrivate>(name, logJobId, jobId, orbgridId, subclientId,
                                                                fromTime, copyPrecedence);
    } catch (const boost::interprocess::bad_alloc&) {
        // Null without a log line; CJobInfoMetadataReader tests its readerPrivate before use.
        return CJobInfoMetadataReaderPrivatePtr();
    }
}

CJobInfoMetadataReaderPrivatePtr CJobInfoMetadataReaderFactory::GetPrivateInstance(const std::string& name,
                                                                                   uint64_t jobId, uint64_t orbgridId,
                                                                                   uint64_t subclientId,
                                                                                   uint32_t metadataClass) {
    return GetPrivateInstance(name, jobId, jobId, orbgridId, subclientId, 0, 0, metadataClass);
}

// The route CJobInfoMetadataReader's constructors take: they build a temporary factory from their
// arguments and ask it for the private object, which lives on after the factory is gone.
CJobInfoMetadataReaderPrivatePtr CJobInfoMetadataReaderFactory::GetPrivateInstance(uint32_t metadataClass) {
    const CJobInfoMetadataFactoryPrivate& f = *factoryPrivate;
    return GetPrivateInstance(f.GetSpoolNode(), f.GetLogJobId(), f.GetJobId(), f.GetOrbgridId(), f.GetSubclientId(),
                              f.GetJobStartTime(), f.GetCopyPrecedence(), metadataClass);
}
