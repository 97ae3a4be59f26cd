// The backed-up-items listing: the items one backup job put into the index, as a text file of
// one line per item whose columns a comma-separated token list chooses.
//
// Two roads. A subclient on index version 2 is browsed here and the listing is written on this
// machine by TBrowseCallback_apiGetBackedUpItemsByJobV2. A subclient on index version 1 gets
// the remote indexing command "getBackupList" through the XML message router; the media server
// writes the file, and a file it puts to this machine during the exchange lands only in the
// destination folder. Results: 0 success, -1 failure, 42 (V2 only) the subclient is not on index
// version 2.
//
// The listing line: the token values in token order, joined by ",", ended by "\n". Numbers are
// unsigned 64-bit decimal (32-bit signed values widened with their sign); texts are escaped
// ("\" and '"' get a backslash) unless kListingNoEscape and quoted unless kListingNoQuotes.
// Name bytes pass unchanged, non-UTF-8 included. Inside quotes a "," or a newline in a name
// stays readable by a quote-aware reader; without quotes such a name makes its line ambiguous,
// which the caller chose by asking for that form (the callback logs each such value).
#pragma once

#include "base/COzError.h"
#include "base/COzFile.h"
#include "icommon/TDebuggable.h"
#include "remoteIndexOps/IdxBrowseClient.h"
#include "site/ArMgrRecords.h"
#include "xml/databrowse.h"

#include <cstdint>
#include <string>
#include <vector>

// Option bits of the listing read on the index-version-2 road.
constexpr unsigned long long kListingSnapshotIndex = 0x20;
constexpr unsigned long long kListingNoEscape = 0x80;
constexpr unsigned long long kListingNoQuotes = 0x400;

// Result of the index-version-2 road for a subclient on index version 1.
constexpr int kListingNotIndexV2 = 42;

int apiGetBackedUpItemsByJobV2(long long jobId, std::string dstFolder, std::string fileName, std::string tokenList,
                               std::string mediaServer, unsigned int orbGridId, unsigned long long options,
                               unsigned int forwardedNumber, std::string forwardedText1, char* impersonation1,
                               char* impersonation2, std::string forwardedText2, std::string forwardedText3,
                               std::string forwardedText4);

int apiGetBackedUpItemsByJob(long long jobId, std::string dstFolder, std::string fileName, std::string tokenList,
                             std::string mediaServer, unsigned int orbGridId, unsigned long long options,
                             unsigned int forwardedNumber, std::string forwardedText1, char* impersonation1,
                             char* impersonation2, std::string forwardedText2, std::string forwardedText3,
                             std::string forwardedText4);

// The old short form: does nothing and returns -1.
int apiGetBackedUpItemsByJob(long long jobId, std::string dstFolder, std::string fileName, unsigned int orbGridId);

// For callers without std::string: arguments 1 to 13 of the full form, the fourteenth empty.
// -1 when any text pointer but the impersonation texts is null.
int apiGetBackedUpItemsByJob_C(long long jobId, const char* dstFolder, const char* fileName,
                               const char* tokenList, const char* mediaServer, unsigned int orbGridId,
                               unsigned long long options, unsigned int forwardedNumber,
                               const char* forwardedText1, char* impersonation1, char* impersonation2,
                               const char* forwardedText2, const char* forwardedText3);

// Whether a file name may be joined to the destination folder: not empty, no "/", no "..".
bool isSafeListingFileName(const std::string& fileName);

// Splits a token list at every ",", empty pieces kept: "" gives one empty token.
std::vector<std::string> splitListingTokens(const std::string& tokenList);

// Writes the browsed items of a job into the listing file: writeItem writes one line, and
// processResp writes the whole lines of a response together (in chunks of about 64 KiB).
class TBrowseCallback_apiGetBackedUpItemsByJobV2 : public IdxBrowseClientResp {
public:
    // Deletes a file at the output path (a failure is ignored); opens nothing.
    TBrowseCallback_apiGetBackedUpItemsByJobV2(TDebuggable* sink, unsigned long long orbGridId, std::string outputPath,
                                               std::string tokenList, unsigned long long options);
    ~TBrowseCallback_apiGetBackedUpItemsByJobV2();
    TBrowseCallback_apiGetBackedUpItemsByJobV2(const TBrowseCallback_apiGetBackedUpItemsByJobV2&) = delete;
    TBrowseCallback_apiGetBackedUpItemsByJobV2& operator=(const TBrowseCallback_apiGetBackedUpItemsByJobV2&) = delete;

    // Creates the file (0600), truncating it and never following a link at its last component.
    COzError Open();
    COzError Close();
    COzError writeItem(databrowse::BrowseData& item);
    bool processResp(KZMessageBase* message) override;
    // A backslash before every occurrence of `c` that was in the text.
    static void EscapeCharacter(std::string& text, char c);

    // The line of an item, newline included.
    std::string formatLine(const databrowse::BrowseData& item) const;
    void setArchiveFiles(std::vector<GetArchFileListForJobRetCC_t> records) { archiveFiles_ = std::move(records); }
    const std::vector<std::string>& tokens() const { return tokens_; }

private:
    enum class TokenKind {
        OrbGridId, ArchGroupId, ArchFileId, ArchFileOffset, FileSize, FullFileName, Symlink, BaseName, ModTime,
        Flags, FileType, NotSupported, Unknown
    };
    static TokenKind kindOf(const std::string& token);
    void appendText(std::string& line, std::string text) const;
    uint64_t archGroupOf(int32_t aFileId) const;

    TDebuggable* sink_;
    unsigned long long orbGridId_;
    std::string outputPath_;
    std::vector<std::string> tokens_;
    std::vector<TokenKind> kinds_;
    unsigned long long options_;
    COzFile file_;
    bool open_ = false;
    std::vector<GetArchFileListForJobRetCC_t> archiveFiles_;
};
