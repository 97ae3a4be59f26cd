/*
 * Turns a job's metadata tree into index entries. The public backupData first checks the whole
 * tree and then walks it: each container gives a ".self" entry with its key values, one entry per
 * file with the content as Ascii85 text, and then its children. Each entry passes through
 * sendEntry, which sends a metadata message, a file header and an end mark in that order. The
 * index is flat, so the tree survives only in the entry paths and in the object and parent GUIDs
 * made from them. The checks visit the same tree beforehand, so that a refusal comes before the
 * first send.
 */
#include "Indexing/Metadata/JobInfoIndexDBStorePrivate.h"

#include "Indexing/Metadata/JobInfoMetadataTreeCheck.h"
#include "daverudifc/IndexingConnection.h"
#include "daverudifc/RecordStreamTables.h"

#include "base/CAscii85.h"
#include "base/HugePages.h"
#include "base/FXFile.h"
#include "base/FXPath.h"
#include "base/FXString.h"
#include "base/GetObjectGuid.h"
#include "base/RyClock.h"
#include "log/RYDebugFunction.h"
#include "site/ApplicationId.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

// Shared by all stores in the process. 0 means not yet worked out; prepareHeader replaces it with
// a nonzero value, which later headers, those of other stores too, take as it stands.
std::atomic<int32_t> CJobInfoIndexDBStorePrivate::clientOS{0};

namespace {

// Addresses of the IdxMetaData fields that an entry carries: (ordinal, number, hash) of the
// field in its class, and the nested classes with their tags.
const uint32_t kObjectInfoTag = 0x651935BA, kDbInfoTag = 0x65F65749, kTimeInfoTag = 0x65999426,
               kTextInfoTag = 0x65185EA9;

// Tells for which client codes prepareHeader leaves the two top bits of bitWord at 0. The fallback
// code 25 is not in the list, so it gets 0xC0000000.
bool clearsTopBits(int32_t code) {
    static const int32_t codes[] = {2,  3,  21, 24, 27, 34, 35, 39,  46,  48,  62,  63,  64,
                                    65, 66, 67, 93, 94, 200, 208, 209, 210, 211, 212, 213};
    for (int32_t c : codes)
        if (c == code) return true;
    return false;
}

// A cut name would name another entry: what does not fit the header whole is refused.
COzError entryTooLong(const std::string& path) {
    return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Entry path of %zu bytes is too long: %.64s...", path.size(),
                                   path.c_str());
}

} // namespace

COzError CJobInfoIndexDBStorePrivate::backupData(IndexingConnection* connection) {
    return backupData(connection, std::string());
}

COzError CJobInfoIndexDBStorePrivate::backupData(IndexingConnection* connection, const std::string& path) {
    // Nothing is sent of a tree whose items a reader would not get back each in its place.
    COzError err = checkWritable(path);
    if (err.IsError()) return err.Push(FX_HERE);
    // The version is asked only of an initialized connection. For version 2 the files are not
    // measured in advance, which spares reading large ones twice.
    if (connection && connection->isInitialized() && !connection->isIndexingV2()) {
        err = checkValueSizes(recordstream::kMaxRecordTextBytes);
        if (err.IsError()) return err.Push(FX_HERE);
    }
    return backupData(connection, rootContainer, path);
}

std::string CJobInfoIndexDBStorePrivate::jobFolderPath() const {
    // With job 77 and snap job 90 the folder is JOB_90; with a snap job of 0 or 77 it is JOB_77.
    // Entries written under the snap number are found only by a reader whose jobID is that number.
    const uint64_t number = snapJobID != 0 && snapJobID != jobID ? snapJobID : jobID;
    return delimiterText + "JOBINFO" + delimiterText + "JOB_" + std::to_string(number);
}

COzError CJobInfoIndexDBStorePrivate::checkWritable(const std::string& path) const {
    COzError err = checkStorableTree(rootContainer, delimiter);
    // An absent root counts as writable, since there are no paths to measure.
    if (err.IsError() || !rootContainer) return err;
    // A container at a path of n bytes writes n+6 (".self"), n+1+name per file, and its children
    // at n+1+name; the walk keeps only lengths.
    std::vector<std::pair<const JobInfoMetadataContainer*, size_t>> pending{
        {rootContainer.get(), (path.empty() ? jobFolderPath() : path).size()}};
    while (!pending.empty()) {
        // Both values are copied before pop_back, which destroys the element they come from.
        const JobInfoMetadataContainer* node = pending.back().first;
        const size_t length = pending.back().second;
        pending.pop_back();
        // For "/JOBINFO/JOB_77", 15 bytes long, the ".self" entry takes 21 and a file "notes.txt"
        // 25, so 25 is compared with the limit. A child "sub" is queued with length 19. Only the
        // longest entry of a container needs the test: if it fits, the others do.
        size_t longest = length + 1 + std::strlen(".self");
        std::string longestName = ".self";
        for (const auto& file : node->files)
            if (length + 1 + file.first.size() > longest) {
                longest = length + 1 + file.first.size();
                longestName = file.first;
            }
        if (longest > kMaxEntryPath)
            return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Entry path of %zu bytes is too long: [%.64s...] in container [%.64s...]",
                                           longest, longestName.c_str(), node->name.c_str());
        for (const auto& child : node->children)
            if (child.second) pending.emplace_back(child.second.get(), length + 1 + child.first.size());
    }
    return COzError::Success();
}

// Fills the header anew on each call, so nothing carries over from an earlier entry.
COzError CJobInfoIndexDBStorePrivate::prepareHeader(ZBFileHeader& h, const std::string& path, bool folder) {
    if (clientOS.load() == 0) {
        int32_t code = 0;
        ApplicationId app(static_cast<unsigned int>(orbgridID), static_cast<unsigned int>(subclientID));
        auto client = app.getClient(nullptr);
        // The client is asked for its code only when the subclient is 1. Any other subclient, an
        // unknown client, a failed query or a code of 0 ends in 25.
        if (client && subclientID == 1) {
            int value = 0;
            if (client->getPlatformCode(value, nullptr) == 0) code = value;
        }
        // The stored value must not be 0, or the lookup would run again for each header.
        clientOS.store(code != 0 ? code : 25);
    }
    const int32_t os = clientOS.load();
    h = ZBFileHeader();
    h.leadWord = 3;
    h.magic = 0x50C0;
    h.opaqueA = 1;
    // The step through unsigned char prevents sign extension: a delimiter of 0xFF becomes 255, not
    // 0xFFFFFFFF.
    h.opaqueE = static_cast<uint32_t>(static_cast<unsigned char>(delimiter));
    h.bitWord = clearsTopBits(os) ? 0 : 0xC0000000u;
    h.clientValue = os;
    // The clock is read once so that the three time fields agree.
    const uint32_t now = static_cast<uint32_t>(ryclock::now());
    h.time32 = now;
    h.mtime = now;
    h.time2 = now;
    h.flags2 = 0x200;
    h.flags = 0x0000008000000000ull | 0x0020000000000000ull;
    h.mode = folder ? 0x4124 : 0x8124;
    // A name that fills the field exactly gets no terminating zero, so nameLength is what tells
    // its end. sendEntry refuses overlong paths before they get here, because a cut name would
    // point to another entry.
    size_t n = std::min(path.size(), sizeof h.name);
    std::memcpy(h.name, path.data(), n);
    if (n < sizeof h.name) h.name[n] = '\0';
    h.nameLength = static_cast<uint32_t>(n);
    return COzError::Success();
}

// Gives the message three GUIDs: the object's, one for this point in time, and the parent's.
// Object and parent paths are both trimmed of trailing delimiters, so a child of "/JOBINFO/JOB_77"
// makes its parent GUID from the same text that the folder made its own from. Without that
// trimming the two could differ and the child would lose its parent.
COzError CJobInfoIndexDBStorePrivate::updateIndexDataWithGUID(IdxMetadata::IdxMetaData& message,
                                                              const std::string& path) {
    std::string trimmed = path, objectGuid, timeGuid, parentGuid;
    FXString::TrimRight(trimmed, delimiterText);
    GetObjectGuid(trimmed, 1, delimiter, objectGuid);
    RYLOG(3, "Object '%s' GUID is [%s]", trimmed.c_str(), objectGuid.c_str());
    KZMessageBase* timeInfo = message.getobject(11, 11, IdxMetadata::IdxMetaData::Tag, 0x543D21, 101, 37);
    KZMessageBase* objectInfo = message.getobject(1, 1, IdxMetadata::IdxMetaData::Tag, 0xB4E5D0, 101, 1);
    objectInfo->setstring(13, 16, kObjectInfoTag, 0x907A48, objectGuid);

    char stamp[32];
    std::snprintf(stamp, sizeof stamp, ".%lld", static_cast<long long>(ryclock::now()));
    // The clock value joins the path, as in "/JOBINFO/JOB_77/.self.1000", so a later backup of the
    // same entry starts from another text while the object GUID's text stays the same.
    GetObjectGuid(path + stamp, 1, delimiter, timeGuid);
    timeInfo->setstring(1, 1, kTimeInfoTag, 0x309689, timeGuid);

    std::string parent;
    if (delimiter == '/') {
        std::string last;
        FXPath::SplitParentPath(path, parent, last);
    } else {
        size_t at = path.rfind(delimiter);
        // With delimiter '\', "\JOBINFO\JOB_77" gives "\JOBINFO\", which the trim below cuts to
        // "\JOBINFO". A path without a delimiter has the delimiter itself as parent.
        parent = at == std::string::npos ? delimiterText : path.substr(0, at + 1);
    }
    FXString::TrimRight(parent, delimiterText);
    // The parent of a top entry such as "/JOBINFO" is trimmed away to nothing, so the delimiter is
    // put back to stand for the root.
    if (parent.empty()) parent = delimiterText;
    GetObjectGuid(parent, 1, delimiter, parentGuid);
    RYLOG(3, "For parent '%s' GUID is [%s]", parent.c_str(), parentGuid.c_str());
    objectInfo->setstring(14, 20, kObjectInfoTag, 0xC21292, parentGuid);
    objectInfo->getobject(12, 15, kObjectInfoTag, 0x843769, 101, 0)->setstring(2, 5, kDbInfoTag, 0xB81AC0, "JOBINFO");
    return COzError::Success();
}

COzError CJobInfoIndexDBStorePrivate::SendHeader(IndexingConnection* connection, const std::string& path,
                                                 bool folder) {
    ZBFileHeader header;
    prepareHeader(header, path, folder);
    int rc = connection->sendFileInfo(&header, header.restart, nullptr, 0);
    if (rc != 0) {
        RYLOG(-1, "Failed to send index meta-data (header) (rc=%lu)", static_cast<unsigned long>(rc));
        return FXErrorUtil::ErrorWin32(FX_HERE, 109, "Error during send index meta-data (header) (rc=%lu)",
                                       static_cast<unsigned long>(rc));
    }
    return COzError::Success();
}

namespace {

// Characters the Ascii85 text of `size` bytes, encoded by chunks of `chunk` bytes, takes at most.
size_t encodedBound(size_t size, size_t chunk) {
    // Each chunk is encoded on its own, so whole chunks and the rest are counted apart: 100000
    // bytes in chunks of 65536 are one full chunk and 34464 bytes. The chunk size must be the one
    // encodeFile reads with.
    return (size / chunk) * CAscii85::EncodedSize(chunk) + CAscii85::EncodedSize(size % chunk);
}

// Room for the Ascii85 text of the open file `fd`, encoded by chunks of `chunk` bytes, so that
// a large file's text is not copied as it grows. A size that cannot be read makes no room.
void reserveEncodedText(int fd, size_t chunk, std::string& text) {
    // Beyond what one message can carry anyway.
    const size_t kMostRoom = size_t(256) << 20;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return;
    // The cap limits only the room made in advance; a longer text still grows beyond it.
    rymem::reserve(text, std::min(encodedBound(size_t(st.st_size), chunk), kMostRoom));
}

// The Ascii85 text of the local file `file`, one block per 64 KiB read, into `text`; with
// `text` null, only its length, and a regular file whose size bounds its text at `enough`
// characters is not read: `length` is then that bound.
COzError encodeFile(const std::string& file, std::string* text, size_t& length, size_t enough = 0) {
    length = 0;
    auto_handle handle;
    COzError err = FXFile::RYCreateFile(handle, file, FXFile::GenericRead, 3, nullptr, FXFile::OpenExisting, 0,
                                        nullptr);
    if (err.IsError()) return err.Push(FX_HERE);
    const uint32_t kChunk = 65536;
    struct stat st;
    // When the bound from the size alone already fits, the exact length does not matter and the
    // read is saved. Only a regular file's size says how much there is to read, so anything else
    // is read through and counted.
    if (!text && ::fstat(handle.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        encodedBound(size_t(st.st_size), kChunk) <= enough) {
        length = encodedBound(size_t(st.st_size), kChunk);
        return COzError::Success();
    }
    auto_ptr_array<char> buffer(new char[kChunk]);
    std::string block;
    if (text) reserveEncodedText(handle.get(), kChunk, *text);
    for (;;) {
        uint32_t got = 0;
        err = FXFile::RYReadFile(handle, buffer.get(), kChunk, &got, nullptr);
        if (err.IsError()) return err.Push(FX_HERE, "Failed to read, FileName=[%s]", file.c_str());
        if (got == 0) break;
        std::string& out = text ? *text : block;
        // Counts just what this round appends, so text already in the string does not enter
        // length.
        const size_t before = out.size();
        CAscii85::Append(buffer.get(), got, out);
        length += out.size() - before;
        // When only measuring, the same block serves each round, so memory stays at one block's
        // text however large the file is.
        if (!text) block.clear();
    }
    return COzError::Success();
}

} // namespace

// Measures what the walk will send: the key values as serialized, the files as Ascii85 text. The
// files are read again when they are sent, so the result holds only as long as they do not change
// in between.
COzError CJobInfoIndexDBStorePrivate::checkValueSizes(size_t maxText) const {
    std::vector<const JobInfoMetadataContainer*> pending;
    if (rootContainer) pending.push_back(rootContainer.get());
    while (!pending.empty()) {
        const JobInfoMetadataContainer* node = pending.back();
        pending.pop_back();
        std::string text;
        node->bag->GetSerializedData(text);
        if (text.size() > maxText)
            return FXErrorUtil::ErrorWin32(FX_HERE, 87, "Key values of container [%.64s] take %zu bytes, more than a record carries (%zu)",
                                           node->name.c_str(), text.size(), maxText);
        for (const auto& file : node->files) {
            size_t length = 0;
            // Passing maxText as the sufficient bound lets most of the work be skipped for small
            // files; the length returned is then a bound that also passes the test below.
            COzError err = encodeFile(file.second, nullptr, length, maxText);
            if (err.IsError()) return err;
            if (length > maxText)
                return FXErrorUtil::ErrorWin32(FX_HERE, 87, "File [%.64s] of container [%.64s] takes %zu bytes, more than a record carries (%zu)",
                                               file.first.c_str(), node->name.c_str(), length, maxText);
        }
        for (const auto& child : node->children)
            if (child.second) pending.push_back(child.second.get());
    }
    return COzError::Success();
}

// A null text makes an entry without content, as for folders. Otherwise the string is handed over
// to the message, and the caller must not rely on its content afterwards. The length test stands
// before the first send, so a refused entry leaves no half-sent parts.
COzError CJobInfoIndexDBStorePrivate::sendEntry(IndexingConnection* connection, const std::string& path, bool folder,
                                                std::string* text) {
    if (path.size() > kMaxEntryPath) return entryTooLong(path);
    IdxMetadata::IdxMetaData message;
    updateIndexDataWithGUID(message, path);
    if (text) {
        message.getobject(36, 36, IdxMetadata::IdxMetaData::Tag, 0x80960C, 101, 84)
            ->setstring(1, 1, kTextInfoTag, 0x437CE7, std::move(*text));
        if (rylog::levelOn(6)) {
            std::string xml;
            message.serialize(xml, false);
            RYLOG(0, "IDX METADATA:%s", xml.c_str());
        }
    }
    int rc = connection->sendMetaDataInfo(&message);
    if (rc != 0) {
        RYLOG(-1, "Failed to send index meta-data (rc=%lu)", static_cast<unsigned long>(rc));
        return FXErrorUtil::ErrorWin32(FX_HERE, 109, "Error during send index meta-data (rc=%lu)",
                                       static_cast<unsigned long>(rc));
    }
    // The header follows the message and the end mark closes the entry; a failure in either of the
    // first two sends returns before the end mark.
    COzError err = SendHeader(connection, path, folder);
    if (err.IsError()) return err.Push(FX_HERE);
    return SendEOF(connection);
}

// For job 77, an unnamed root with file "a.txt" and child "sub" gives, in order, "/JOBINFO",
// "/JOBINFO/JOB_77", "/JOBINFO/JOB_77/.self", "/JOBINFO/JOB_77/a.txt", "/JOBINFO/JOB_77/sub" and
// "/JOBINFO/JOB_77/sub/.self". This overload makes no check of the tree itself, so callers have to
// run checkWritable first.
COzError CJobInfoIndexDBStorePrivate::backupData(IndexingConnection* connection,
                                                 JobInfoMetadataContainerPtr container, const std::string& path) {
    std::string p = path;
    COzError err;
    // Only an empty path brings the two top folders. The recursion passes a path that is not
    // empty, so they are sent once per run.
    if (p.empty()) {
        p = delimiterText + "JOBINFO";
        if ((err = sendEntry(connection, p, true, nullptr)).IsError()) return err;
        p = jobFolderPath();
        if ((err = sendEntry(connection, p, true, nullptr)).IsError()) return err;
    }
    // A container without a name of its own gets no folder entry here; with an empty path its
    // place is the job folder just sent.
    if (!container->name.empty() && container->name != delimiterText) {
        if ((err = sendEntry(connection, p, true, nullptr)).IsError()) return err;
    }
    {
        const std::string self = p + delimiter + ".self";
        std::string text;
        container->bag->GetSerializedData(text);
        RYLOG(3, "setting data for '%s':%s", self.c_str(), text.c_str());
        if ((err = sendEntry(connection, self, false, &text)).IsError()) return err;
    }
    for (const auto& file : container->files) {
        const std::string entry = p + delimiter + file.first;
        // The same test as in sendEntry, made early so that a file whose path is refused is not
        // read and encoded first.
        if (entry.size() > kMaxEntryPath) return entryTooLong(entry);
        // A fresh string for each file, since sendEntry moves out of the one it is given.
        std::string text;
        size_t length = 0;
        if ((err = encodeFile(file.second, &text, length)).IsError()) return err;
        if ((err = sendEntry(connection, entry, false, &text)).IsError()) return err;
    }
    for (const auto& child : container->children) {
        // The first failure stops the walk; entries sent before it are not taken back here.
        err = backupData(connection, child.second, p + delimiter + child.first);
        if (err.IsError()) return err.Push(FX_HERE);
    }
    return COzError::Success();
}
