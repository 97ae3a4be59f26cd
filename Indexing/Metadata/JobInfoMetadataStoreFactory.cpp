/*
 * Chooses which metadata store class to build for a job and returns it through a shared pointer. A
 * factory object keeps its spool node, token and ids in factoryPrivate; the overloads that take
 * just a class fetch them from there, while the longer ones take them from the caller. Both routes
 * end in one full overload per family, GetInstance for the stores and GetPrivateInstance for their
 * private objects, where an override may change the class before the type is selected.
 */
#include "Indexing/Metadata/JobInfoMetadataStore.h"

#include "Indexing/Metadata/JobInfoIndexDBStorePrivate.h"
#include "Indexing/Metadata/JobInfoMetadataFactoryPrivate.h"
#include "Indexing/Metadata/JobInfoRemoteFileCacheStorePrivate.h"

#include <boost/interprocess/exceptions.hpp>
#include <boost/make_shared.hpp>

CJobInfoMetadataStoreFactory::CJobInfoMetadataStoreFactory(const std::string& spoolNodeName,
                                                           const std::string& jobToken, uint64_t jobId,
                                                           uint64_t orbgridId, uint64_t subclientId)
    : factoryPrivate(boost::make_shared<CJobInfoMetadataFactoryPrivate>(spoolNodeName, jobToken, jobId, jobId,
                                                                        orbgridId, subclientId, 0, 0)) {}

CJobInfoMetadataStoreFactory::CJobInfoMetadataStoreFactory(const std::string& spoolNodeName, uint64_t jobId,
                                                           uint64_t orbgridId, uint64_t subclientId)
    : CJobInfoMetadataStoreFactory(spoolNodeName, "", jobId, orbgridId, subclientId) {}

CJobInfoMetadataStoreFactory::~CJobInfoMetadataStoreFactory() = default;

// Class 2 gives the remote file cache store and any other value the index database store: 0, 1 and
// 7 all fall through to CJobInfoIndexDBStore. GetPrivateInstance differs by treating 0 as a type
// of its own.
CJobInfoMetadataStorePtr CJobInfoMetadataStoreFactory::GetInstance(const std::string& name, const std::string& token,
                                                                   uint64_t jobId, uint64_t orbgridId,
                                                                   uint64_t subclientId, uint32_t metadataClass) {
    RY_TRACE_FUNCTION();
    // Has to run before the class is compared, since it is handed the variable the choice is made
    // on. Callers that name their own ids pass through here too, so the override reaches them as
    // well.
    factoryPrivate->GetMetadataStoreRegOverride(metadataClass); // a failure keeps the class asked
    try {
        if (metadataClass == 2)
            return boost::make_shared<CJobInfoRemoteFileCacheStore>(jobId, orbgridId, subclientId, name, token);
        return boost::make_shared<CJobInfoIndexDBStore>(jobId, orbgridId, subclientId, name, token);
    } catch (const boost::interprocess::bad_alloc&) {
        // Callers must test the pointer: this one exception type becomes an empty pointer, which
        // UploadMetadata turns into an error, while any other exception from a constructor passes
        // on to the caller.
        return CJobInfoMetadataStorePtr();
    }
}

CJobInfoMetadataStorePtr CJobInfoMetadataStoreFactory::GetInstance(const std::string& name, uint64_t jobId,
                                                                   uint64_t orbgridId, uint64_t subclientId,
                                                                   uint32_t metadataClass) {
    return GetInstance(name, "", jobId, orbgridId, subclientId, metadataClass);
}

CJobInfoMetadataStorePtr CJobInfoMetadataStoreFactory::GetInstance(uint32_t metadataClass) {
    return GetInstance(factoryPrivate->GetSpoolNode(), factoryPrivate->GetJobToken(), factoryPrivate->GetJobId(),
                       factoryPrivate->GetOrbgridId(), factoryPrivate->GetSubclientId(), metadataClass);
}

CJobInfoMetadataStorePrivatePtr CJobInfoMetadataStoreFactory::GetPrivateInstance(const std::string& name,
                                                                                 const std::string& token,
                                                                                 uint64_t jobId, uint64_t orbgridId,
                                                                                 uint64_t subclientId,
                                                                                 uint32_t metadataClass) {
    RY_TRACE_FUNCTION();
    factoryPrivate->GetMetadataStoreRegOverride(metadataClass);
    try {
        // 0 builds the base class, which keeps a container tree but answers backupData with an
        // error, so a caller that means to write has to ask for another class.
        if (metadataClass == 0)
            return boost::make_shared<CJobInfoMetadataStorePrivate>(jobId, orbgridId, subclientId, name, token);
        if (metadataClass == 2)
            return boost::make_shared<CJobInfoRemoteFileCacheStorePrivate>(jobId, orbgridId, subclientId, name, token);
        return boost::make_shared<CJobInfoIndexDBStorePrivate>(jobId, orbgridId, subclientId, name, token);
    } catch (const boost::interprocess::bad_alloc&) {
        return CJobInfoMetadataStorePrivatePtr();
    }
}

CJobInfoMetadataStorePrivatePtr CJobInfoMetadataStoreFactory::GetPrivateInstance(const std::string& name,
                                                                                 uint64_t jobId, uint64_t orbgridId,
                                                                                 uint64_t subclientId,
                                                                                 uint32_t metadataClass) {
    return GetPrivateInstance(name, "", jobId, orbgridId, subclientId, metadataClass);
}

CJobInfoMetadataStorePrivatePtr CJobInfoMetadataStoreFactory::GetPrivateInstance(uint32_t metadataClass) {
    return GetPrivateInstance(factoryPrivate->GetSpoolNode(), factoryPrivate->GetJobToken(),
                              factoryPrivate->GetJobId(), factoryPrivate->GetOrbgridId(),
                              factoryPrivate->GetSubclientId(), metadataClass);
}
