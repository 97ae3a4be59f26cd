/*
 * Turns the replies of an index browse into either entries of an in-memory container or one
 * decoded file on disk, as the constructor used decides. Each reply first passes a row of checks
 * that can end it early, then its items are walked one by one, and an unusable item is skipped
 * without ending the reply. File text goes on to a writer that decodes block after block. Index
 * errors and file errors are kept apart, each with its own getter.
 */
#include "Indexing/Metadata/BrowseReplyReader.h"

#include "Indexing/Metadata/ContainerDataLog.h"

#include "base/CAscii85.h"
#include "base/FXFile.h"
#include "log/RYDebugFunction.h"
#include "remoteIndexOps/BrowseErrorAnswer.h"

#include <cstring>
#include <unistd.h>

BrowseReplyReader::BrowseReplyReader(JobInfoMetadataContainerPtr c, char d)
    : fileMode(false), container(std::move(c)), delimiter(d) {}

BrowseReplyReader::BrowseReplyReader(std::string out, char d) : fileMode(true), outputFile(std::move(out)), delimiter(d) {}

// Only the exact names "." and ".." are refused, so ".self" passes and reaches its own branch. The
// slash is refused even when the delimiter is another character.
bool BrowseReplyReader::acceptableName(const std::string& name) const {
    if (name.empty() || name == "." || name == ".." || name.find(delimiter) != std::string::npos ||
        name.find('/') != std::string::npos) {
        RYLOG(-1, "Skipping index entry with an unusable name [%s]", name.c_str());
        return false;
    }
    return true;
}

bool BrowseReplyReader::processResp(KZMessageBase* reply) {
    RYLOG(0, "browse response");
    // A null or foreign message is logged but still answered with true, unlike the refusals below,
    // which return false.
    if (!reply || reply->getTagID() != databrowse::BrowseResponse::Tag) {
        RYLOG(-1, "unexpected message type : %s", reply ? reply->getTagName() : "(null)");
        return true;
    }
    if (idxbrowse::responseType(*reply) == 2) {
        RYLOG(-1, "Browse response message is partial");
        return false;
    }
    int64_t errorCode = 0;
    if (idxbrowse::isErrorAnswer(*reply, errorCode)) {
        // The code is kept for getLastErrorCode whatever its value; 10 only changes the log text.
        lastErrorCode = static_cast<int32_t>(errorCode);
        if (lastErrorCode == 10)
            RYLOG(-1, "Index maintenance in progress");
        else
            RYLOG(-1, "Index error while processing browse request");
        return false;
    }
    const std::string& queryId = reply->getstring(2);
    if (rylog::levelOn(6)) {
        std::string xml;
        reply->serialize(xml, false);
        RYLOG(6, "queryId:%s\nXML[%s]", queryId.c_str(), xml.c_str());
    }
    // Tested after the error answer, so an index error is recorded even when no container was
    // given.
    if (!fileMode && !container) {
        RYLOG(-1, "getting container data while receiver container is not set");
        return false;
    }
    const KZMessageBase* result = reply->findobject(9);
    // A reply without a result or item list leaves this null; the loop then does nothing and the
    // reply counts as handled.
    const KZObjectList* items = result ? result->findobjectlist(6) : nullptr;
    for (size_t k = 0; items && k < items->size(); ++k) {
        const KZMessageBase& item = items->at(k);
        const std::string& name = item.getstring(9);
        const KZMessageBase* flags = item.findobject(1);
        const KZMessageBase* archive = item.findobject(21);
        if (!flags || !archive) {
            RYLOG(-1, "Skipping index entry [%s] without flags or archive data", name.c_str());
            continue;
        }
        const bool directory = flags->getint64(2) != 0;
        const KZMessageBase* metadata = archive->findobject(14);
        const KZMessageBase* textObject = metadata ? metadata->findobject(36) : nullptr;
        // A pointer, so that text that is not set (null) can be told from text that is set but
        // empty.
        const std::string* text = textObject && textObject->isset(1) ? &textObject->getstring(1) : nullptr;
        if (!acceptableName(name)) continue;
        if (directory) {
            if (fileMode) continue;
            // A name seen before gets a fresh child in place of the earlier one.
            auto child = boost::make_shared<JobInfoMetadataContainer>();
            child->name = name;
            container->children[name] = child;
            ++processedItems;
        } else if (name == ".self") {
            if (fileMode) {
                RYLOG(-1, "Skipping bag entry in a file browse");
                continue;
            }
            if (!text) {
                RYLOG(3, "no bag data for '%s'", container->name.c_str());
                continue;
            }
            COzError err = container->bag->LoadSerializedData(*text);
            if (err.IsError()) {
                RYLOG(-1, "Failed load bag for '%s' with '%s'", container->name.c_str(), text->c_str());
                continue;
            }
            logContainerData("got container data:", *container->bag);
            ++processedItems;
        } else if (!fileMode) {
            // Only the name is recorded. The processed count is not raised, as it covers just
            // directories and loaded bags.
            container->files[name] = std::string();
        } else if (!text) {
            RYLOG(-1, "Skipping file entry [%s] without text", name.c_str());
        } else {
            writeFileItem(*text);
        }
    }
    return true;
}

void BrowseReplyReader::writeFileItem(const std::string& text) {
    auto_handle handle;
    COzError err = FXFile::RYCreateFile(handle, outputFile, FXFile::GenericWrite, 0, nullptr, FXFile::CreateAlways, 0,
                                        nullptr);
    if (err.IsError()) {
        RYLOG(-1, "failed to create output file '%s':%s", outputFile.c_str(), err.AsString().c_str());
        if (!lastError.IsError()) lastError = err.Push(FX_HERE);
        return;
    }
    // Stays false until the last block is on disk, so a return on a failed decode or write leaves
    // it false.
    fileWritten = false;
    size_t at = 0;
    // The markers "<~" and "~>" alone take 4 characters, so a rest of 4 or fewer, such as a
    // closing line break, holds no data. `at` never passes the end of the text, so the unsigned
    // subtraction cannot wrap.
    while (text.size() - at > 4) {
        auto_ptr_array<char> bytes;
        size_t n = 0;
        err = CAscii85::Decode(text.data() + at, text.size() - at, bytes, n);
        // One write may take fewer bytes than offered: if 6 of 10 are taken, the next round offers
        // the remaining 4. A failed decode skips the loop and lands in the check below.
        for (size_t done = 0; !err.IsError() && done < n;) {
            uint32_t wrote = 0;
            err = FXFile::RYWriteFile(handle, bytes.get() + done, static_cast<uint32_t>(n - done), &wrote, nullptr);
            done += wrote;
        }
        if (err.IsError()) {
            RYLOG(-1, "failed to write to output file '%s':%s", outputFile.c_str(), err.AsString().c_str());
            // Only the first failure is kept; later ones are just logged. The handle is let go
            // before the file is removed.
            if (!lastError.IsError()) lastError = err.Push(FX_HERE);
            handle.reset();
            ::unlink(outputFile.c_str()); // a cut or garbled file is worse than none
            return;
        }
        // The block ends at the first "~>" after its "<~": a block whose text starts with '>'
        // holds "<~>", which is no end.
        size_t open = text.find("<~", at);
        size_t end = open == std::string::npos ? std::string::npos : text.find("~>", open + 2);
        // With a first block of 7 characters, its "~>" is found at 5 and the next round starts at
        // 7. Line breaks between blocks are passed over by the search for "<~". Without an end
        // marker the loop stops after this block.
        at = end == std::string::npos ? text.size() : end + 2;
    }
    // Text of 4 characters or fewer also gets here, leaving an empty file that counts as written
    // whole.
    fileWritten = true;
}
