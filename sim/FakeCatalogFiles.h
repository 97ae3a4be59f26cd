// Catalog files kept in memory by the simulated "RyMountdServer": answers
// Indexing::CatalogServerRemoteFileReq (format in Indexing/msgRouter/CatalogFileWire.h) for open
// handles, with scripted error codes, replies without an error code, and an open answered
// with handle 0. Open mode 1 empties the file; any other mode keeps it; a missing file is made.
// An unacknowledged write that fails leaves its error on the handle for the next acknowledged
// write, flush or close to report (CatalogFileWire.h). Every reply carries back the request's
// number, unless the peer is told to answer with the reply fields of the plain format alone.
#pragma once

#include "sim/FakeMountd.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace sim {

class FakeCatalogFiles {
public:
    explicit FakeCatalogFiles(FakeMountd& mountd);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~FakeCatalogFiles();

    std::string contents(const std::string& name) const;
    // Replaces a file's bytes, as another program on the peer's machine would.
    void setContents(const std::string& name, const std::string& bytes);
    size_t openHandles() const;

    // The next request of `operation` is answered with `code` (and the text) and not carried out;
    // the code field holds 64 bits, so a peer may send any of them.
    void failNext(int operation, int64_t code, const std::string& text = "");
    // The next request of `operation` is carried out and answered without an error code.
    void omitErrorCodeNext(int operation);
    // The next open is carried out and answered with handle 0.
    void openWithHandleZeroNext();
    // The next read reply announces one byte more than it carries.
    void damageNextRead();
    // Whether replies carry back the request's number (on by default); off, the peer answers
    // with fields 2, 3, 4 (and 8 for read) only.
    void setNumberReplies(bool on);

private:
    struct OpenFile {
        std::string name;
        uint64_t position = 0;
        // A failed unacknowledged write, kept for the next acknowledged reply.
        int64_t stickyCode = 0;
        std::string stickyText;
    };
    struct Script {
        bool fail = false;
        int64_t code = 0;
        std::string text;
        bool omitCode = false;
    };
    std::unique_ptr<KZMessageBase> answer(const KZMessageBase& request);

    FakeMountd& mountd_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<uint64_t, OpenFile> open_;
    uint64_t nextHandle_ = 100;
    std::map<int, Script> scripts_;
    bool handleZeroNext_ = false;
    bool damageNextRead_ = false;
    bool numberReplies_ = true;
};

} // namespace sim
