/*
 * Collects a job's local files and sends them to a metadata store in one upload. AddFile just
 * records a path and its container; UploadMetadata later makes or reuses activeStore, offers it
 * the recorded files and the items of the option bag's containers, checks that no offered file
 * displaced another, and then calls backupData. Files come from two sources, recordedFiles and the
 * bags in the option tree, and both are noted in one offered list so that the check spans them.
 * The first error ends the upload before backupData is reached.
 */
#include "Indexing/Metadata/JobInfoMetadataStore.h"

#include "Indexing/Metadata/JobInfoMetadataManagerPrivate.h"

#include "base/COzFile.h"
#include "base/FXPath.h"

#include <boost/make_shared.hpp>

#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace {

// A store records each file under a name in its container (a recorded file under its base name,
// a bag's file under the item's value), the later of two under one name alone, while the upload
// would report success: 87 names a file offered that another file took the place of. The
// container is the store's own, which two texts may lead to ("c" and "/c"); one file offered
// under two spellings of its path is one file.
template <typename Offered>
COzError checkOfferedFilesKept(CJobInfoMetadataStore& store, const std::vector<Offered>& offered) {
    for (const Offered& item : offered) {
        const JobInfoMetadataContainerPtr container = store.containerForPath(item.container);
        if (!container) continue;
        // For example, /x/a.txt and /y/a.txt recorded for container c both get the name a.txt. If
        // the store holds the second, the first item finds /y/a.txt under its name, the texts
        // differ and SameFile does not match them, so the upload fails. A name the container does
        // not hold is passed over, not reported.
        const auto kept = container->files.find(item.name);
        if (kept != container->files.end() && kept->second != item.file && !COzPath::SameFile(kept->second, item.file))
            return FXErrorUtil::ErrorWin32(FX_HERE, 87,
                                           "Files [%s] and [%s] offered for container [%s] would both be stored as "
                                           "[%s]",
                                           item.file.c_str(), kept->second.c_str(), item.container.c_str(),
                                           item.name.c_str());
    }
    return COzError::Success();
}

} // namespace

CJobInfoMetadataStoreManager::CJobInfoMetadataStoreManager(const std::string& spoolNodeName,
                                                           const std::string& jobToken, uint64_t jobID,
                                                           uint64_t orbgridID, uint64_t subclientID)
    : managerPrivate(boost::make_shared<CJobInfoMetadataManagerPrivate>(spoolNodeName, jobToken, jobID, jobID,
                                                                        orbgridID, subclientID, 0, 0)) {}

CJobInfoMetadataStoreManager::~CJobInfoMetadataStoreManager() = default;

COzError CJobInfoMetadataStoreManager::AddFile(const std::string& file) { return AddFile(std::string(), file); }

COzError CJobInfoMetadataStoreManager::AddFile(const std::string& container, const std::string& file) {
    RY_TRACE_FUNCTION();
    // The path is the key, so recording a file again moves it to the new container instead of
    // adding it to both. The file itself is not opened or checked until UploadMetadata offers it
    // to the store.
    recordedFiles[file] = container.empty() ? std::string(idJobInfoMetadataContainerRoot) : container;
    return COzError::Success();
}

COzError CJobInfoMetadataStoreManager::UploadMetadata(uint32_t metadataClass) {
    return UploadMetadata(std::string(), std::string(), 0, metadataClass);
}

COzError CJobInfoMetadataStoreManager::UploadMetadata(const std::string& spoolNodeName, const std::string& jobToken,
                                                      uint64_t archiveID, uint32_t metadataClass) {
    RY_TRACE_FUNCTION();
    if (!managerPrivate || !managerPrivate->optionBag) return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Private data is invalid");
    CJobInfoMetadataOptionBag& options = *managerPrivate->optionBag;
    // Non-empty arguments overwrite the options and stay there for later uploads; empty ones leave
    // the options as they are, which is how the overload taking only a class works.
    if (!spoolNodeName.empty()) options.SetSpoolNode(spoolNodeName);
    if (!jobToken.empty()) options.SetJobToken(jobToken);
    if (activeStore && activeStore->GetMetadataType() != metadataClass) {
        RYLOG(0, "Resetting metadata store object for new metadata type [%d]", int(metadataClass));
        activeStore.reset();
    }
    if (!activeStore) {
        // This factory constructor takes no token, so the store is built with an empty one; the
        // token from the options reaches it through backupData below.
        activeStore = CJobInfoMetadataStoreFactory(options.GetSpoolNode(), options.GetJobID(), options.GetOrbgridID(),
                                                   options.GetSubclientID())
                          .GetInstance(metadataClass);
        if (!activeStore) return FXErrorUtil::ErrorWin32(FX_HERE, 14);
    }
    // Set on each upload, because a store reused from an earlier one may still carry a previous
    // index type.
    activeStore->SetIndexType(indexType);
    std::map<std::string, bool> withFiles;
    std::vector<OfferedFile> offered;
    for (const auto& recorded : recordedFiles) {
        const std::string& file = recorded.first;
        const std::string& container = recorded.second;
        COzError err = activeStore->addFileContentForKey(container, file);
        if (err.IsError())
            return err.Push(FX_HERE, "Failed to add file [%s] to container [%s].", file.c_str(), container.c_str());
        // The base name is what the clash check looks up. A path that cannot be split is still
        // offered to the store but takes no part in that check.
        std::string parent, base;
        if (!FXPath::SplitParentPath(file, parent, base).IsError()) offered.push_back({container, base, file});
        withFiles[container] = true;
        // Runs once per recorded file, so a container with three files has its bag offered three
        // times. The repeats pair the same file with the same name, which the clash check does not
        // count as a clash.
        if ((err = addBagItems(container, getContainerBag(container), offered)).IsError()) return err.Push(FX_HERE);
    }
    // Bags of containers without a recorded file: their items would otherwise never be stored
    // while the upload reports success.
    const std::string delimiter = options.GetDelimiterStr();
    // Walked without recursion, parents before children in map order: a path of many
    // thousand levels must not take one call per level.
    std::vector<std::pair<const JobInfoMetadataContainer*, std::string>> pending;
    // The stack holds raw pointers into the option tree, so the tree must not be changed while the
    // walk runs.
    if (options.rootContainer) pending.emplace_back(options.rootContainer.get(), std::string());
    while (!pending.empty()) {
        const JobInfoMetadataContainer* node = pending.back().first;
        const std::string path = std::move(pending.back().second);
        pending.pop_back();
        // The lookup compares text: paths built by the walk have no leading delimiter, so with
        // \"/\" child b of child a is looked up as a/b.
        if (!withFiles.count(path) && !node->bag->allKeys().empty()) {
            COzError err = addBagItems(path, node->bag, offered);
            if (err.IsError()) return err.Push(FX_HERE);
        }
        // Pushed in reverse because the last entry is popped first. With children a and b, where a
        // has child x, the visits go root, a, a/x, b.
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
            if (child->second)
                pending.emplace_back(child->second.get(), path.empty() ? child->first : path + delimiter + child->first);
    }
    // Has to follow the last offer, since a later file can displace an earlier one, and precede
    // backupData, so that a clash stops the upload before that call.
    COzError err = checkOfferedFilesKept(*activeStore, offered);
    if (err.IsError()) return err.Push(FX_HERE);
    err = activeStore->backupData(options.GetSpoolNode(), options.GetJobToken(), archiveID);
    if (err.IsError()) return err.Push(FX_HERE);
    return COzError::Success();
}

COzError CJobInfoMetadataStoreManager::addBagItems(const std::string& container, const CBagPtr& bag,
                                                   std::vector<OfferedFile>& offered) {
    // An empty bag pointer counts as no items, so a container that getContainerBag cannot find is
    // logged there and does not fail the upload.
    if (!bag) return COzError::Success();
    for (const std::string& key : bag->allKeys()) {
        std::string value;
        bag->Read(key, value);
        COzError err = activeStore->addFileContentForKey(container, key, value);
        if (err.IsError()) {
            RYLOG(-1, "Failed to add bag item '%s'", key.c_str());
            return err.Push(FX_HERE);
        }
        // A bag maps a local file (key) to the name it is stored under (value), while an offered
        // entry puts the name before the file, hence the swapped order.
        offered.push_back({container, value, key});
    }
    return COzError::Success();
}

CBagPtr CJobInfoMetadataStoreManager::getContainerBag(const std::string& container) {
    if (!managerPrivate || !managerPrivate->optionBag) {
        RYLOG(2, "Options not yet initialized.");
        return CBagPtr();
    }
    JobInfoMetadataContainerPtr found = managerPrivate->optionBag->containerForPath(container);
    if (!found) {
        RYLOG(-1, "Failed to find container for path [%s]", container.c_str());
        return CBagPtr();
    }
    return found->bag;
}

void CJobInfoMetadataStoreManager::SetTargetPath(const std::string& path) {
    if (managerPrivate && managerPrivate->optionBag) managerPrivate->optionBag->SetTargetPath(path);
}

std::string CJobInfoMetadataStoreManager::GetTargetPath() {
    return managerPrivate && managerPrivate->optionBag ? managerPrivate->optionBag->GetTargetPath() : std::string();
}

// Empty until an upload has made the store. An upload for another class replaces it, so a pointer
// taken earlier may no longer be the active one.
CJobInfoMetadataStorePtr CJobInfoMetadataStoreManager::GetActiveMetadataStore() {
    if (!activeStore) RYLOG(2, "Metadata store not yet initialized.");
    return activeStore;
}
