/*
 * Stands in for a remote file cache by copying files to and from a local folder. The maker
 * installed by ScopedCacheClients hands each new client the same CacheScript, through which a test
 * sets failures and reads the log. A client must pass Initialize, which fixes its folder and open
 * mode, before it can upload or download. Refusals come back as errno-22 errors, and files that
 * could not be copied are named in a list.
 */
#include "tests/metadata/DirectoryCacheClient.h"

#include "base/COzFile.h"
#include "base/FXPath.h"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace mdtest {

namespace {
// The text goes in through "%s" because it can contain folder names, and a percent sign in one
// would otherwise be read as a format.
COzError err22(const FXCodeLocation& at, const std::string& text) {
    return FXErrorUtil::ErrorErrNo(at, 22, "%s", text.c_str());
}
bool hasSeparator(const std::string& s) { return s.find('/') != std::string::npos || s.find('\\') != std::string::npos; }
// Goes one level down at most, since the inner call passes false; files in deeper folders are not
// listed. A folder that can't be opened adds nothing and gives no error.
void listFolder(const std::string& folder, const std::string& prefix, std::list<std::string>& out, bool recurse) {
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    // readdir promises no order, so sorting keeps the listings repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        struct stat st;
        std::string path = folder + "/" + n;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (recurse) listFolder(path, n + "/", out, false);
        } else {
            out.push_back(prefix + n);
        }
    }
}
} // namespace

COzError DirectoryCacheClient::Initialize(const std::string&, const std::string& appGuid, uint32_t orbGridId,
                                          uint64_t jobId, Indexing::RFCServerType, Indexing::RFCOpenMode openMode,
                                          Indexing::RFCInitParams& params) {
    if (initialized_) return err22(FX_HERE, "Error: Client already initialized");
    if (orbGridId == 0) return err22(FX_HERE, "Error: OrbGrid Id is zero!");
    if (appGuid.empty()) return err22(FX_HERE, "Error: AppGUID is empty!");
    // The server is chosen before the scripted failure, so its name can be read even after a
    // failed call.
    chosen_ = script_->mediaServer;
    script_->log.push_back("init job=" + std::to_string(jobId) + " mode=" + std::to_string(int(openMode)) +
                           " guid=" + appGuid + " merge=" + std::to_string(params.getint64(1)));
    // The counter lives in the shared script: with 2, the next two calls fail, whichever client
    // makes them, and the third succeeds. A failed call leaves the client uninitialised, so it can
    // be tried again.
    if (script_->failInitialize > 0) {
        --script_->failInitialize;
        return err22(FX_HERE, "Error: cache service not reachable");
    }
    folder_ = script_->folderOf(appGuid, jobId);
    mode_ = int(openMode);
    initialized_ = true;
    return COzError::Success();
}

COzError DirectoryCacheClient::UploadFiles(std::list<RFCFile> files, std::list<std::string>& failed,
                                           const std::string& sub) {
    if (!initialized_) return err22(FX_HERE, "Initialization not done");
    // 103 is also the mode a client has before Initialize.
    if (mode_ == 103) return err22(FX_HERE, "Upload restricted in Readonly");
    failed.clear();
    if (hasSeparator(sub)) return err22(FX_HERE, "SubFolderName [" + sub + "] has subfolders.");
    std::string target = sub.empty() ? folder_ : folder_ + "/" + sub;
    FXFolder::CreateFoldersIteratively(target);
    // A file that fails does not stop the loop, so the others are still copied even when the call
    // returns an error. Only the base name is kept, so two sources with the same name end up in
    // one target file.
    for (const RFCFile& f : files) {
        std::string parent, base;
        FXPath::SplitParentPath(f.getFilePath(), parent, base);
        if (f.getFilePath().find("../") != std::string::npos || COzFile::Copy(f.getFilePath().c_str(), (target + "/" + base).c_str()).IsError())
            failed.push_back(f.getFilePath());
    }
    if (!failed.empty()) return err22(FX_HERE, "Error: Uploading files failed");
    return COzError::Success();
}

COzError DirectoryCacheClient::ListAllFiles(std::list<std::string>& names, std::string sub) {
    if (hasSeparator(sub)) return err22(FX_HERE, "SubFolderName [" + sub + "] has subfolders.");
    names.clear();
    // Subfolders are entered only when no subfolder was asked for. Their files then appear as
    // "sub/file", while listing the subfolder itself gives bare names.
    listFolder(sub.empty() ? folder_ : folder_ + "/" + sub, "", names, sub.empty());
    return COzError::Success();
}

COzError DirectoryCacheClient::DownloadFiles(std::list<std::string> names, std::string destination,
                                             std::list<std::string>& failed, std::string sub) {
    if (!initialized_) return err22(FX_HERE, "Initialization not done");
    failed.clear();
    for (const std::string& name : names) {
        std::string s = sub, file = name, dest = destination;
        size_t cut = name.find_last_of("/\\");
        // With an empty subfolder, "s1/f" is split into folder "s1" and file "f", and the file
        // goes to "s1" below the destination. The cut is at the last separator, so "a/b/f" leaves
        // "a/b", which the check below refuses.
        if (sub.empty() && cut != std::string::npos) {
            s = name.substr(0, cut);
            file = name.substr(cut + 1);
            dest += "/" + s;
            FXFolder::CreateFoldersIteratively(dest);
        }
        if (file.find("..") != std::string::npos || hasSeparator(s) ||
            COzFile::Copy((folder_ + (s.empty() ? "" : "/" + s) + "/" + file).c_str(), (dest + "/" + file).c_str()).IsError())
            failed.push_back(name);
    }
    if (!failed.empty()) return err22(FX_HERE, "Error: Downloading files failed");
    return COzError::Success();
}

ScopedCacheClients::ScopedCacheClients(const std::string& root) : script(std::make_shared<CacheScript>()) {
    script->root = root;
    // The maker captures its own shared pointer, not this object, so clients that outlive the
    // scope still have a valid script.
    std::shared_ptr<CacheScript> shared = script;
    previous_ = mdseam::SetRemoteFileCacheClientMaker([shared]() -> std::unique_ptr<mdseam::RyRemoteFileCacheClient> {
        ++shared->clientsMade;
        return std::unique_ptr<mdseam::RyRemoteFileCacheClient>(new DirectoryCacheClient(shared));
    });
}

// Puts back the maker found at construction, so nested scopes must end in reverse order.
ScopedCacheClients::~ScopedCacheClients() { mdseam::SetRemoteFileCacheClientMaker(previous_); }

} // namespace mdtest
