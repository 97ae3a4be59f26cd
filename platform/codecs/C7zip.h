// The platform's 7-Zip archiver, over libarchive: writes 7z containers (LZMA2) of single files
// and extracts them. One object is used by one thread at a time.
//
// Extraction writes only regular files and folders whose names are plain relative paths (no
// empty, "." or ".." component, not absolute) below the target folder, without following links
// that already lie there; links, devices and unsafe names are refused and reported (one log
// line per extraction, with a count and the first few names), the other entries are still
// extracted. A folder entry makes its folder (an archived empty folder too). Each file is
// written under a private name and takes its own only when whole, so a damaged entry leaves a
// file of that name as it was.
#pragma once

#include "base/COzError.h"

#include <map>
#include <string>
#include <vector>

class C7zip {
public:
    // The only compression format: a 7z container.
    static constexpr int kFormat7z = 2;

    // `folder`: the archiver's working folder; it must exist when one is named. `format`:
    // kFormat7z, anything else fails Initialize.
    C7zip(const std::string& folder, int format);
    ~C7zip() = default;
    C7zip(const C7zip&) = delete;
    C7zip& operator=(const C7zip&) = delete;

    // 0 stores, 9 compresses hardest; values outside are clamped.
    void SetCompressionLevel(int level);
    // Accepted for the platform's signature; the LZMA2 writer runs on the caller's thread.
    void SetMultiThreading(bool on) { multiThreading_ = on; }
    // Whether files that another process holds open may be added (they always can be here).
    void SetCompressSharedFiles(bool on) { compressSharedFiles_ = on; }
    // Checks the settings; the other operations fail until this succeeded.
    COzError Initialize();

    // Writes the archive at `archivePath` (replaced when it exists) holding each file under its
    // base name. A file that cannot be added goes into `failures` (path -> why) and the archive
    // is removed; the result is an error only when the archive itself could not be written.
    COzError AddFilesToArchive(const std::string& archivePath, const std::vector<std::string>& files,
                               std::map<std::wstring, std::wstring>& failures);
    // Extracts the archive's entries below `folder` (see the top comment). An error when the
    // archive cannot be read or any entry was refused or failed. The archive must be a regular
    // file (a pipe or device is refused without waiting).
    COzError ExtractFilesFromArchive(const std::string& archivePath, std::string& folder);
    // The same from the archive open at `archiveFd` (`shownArchive` names it in errors) into the
    // open folder `folderFd`: every entry is placed beneath that descriptor, never by looking
    // the folder up again, so a folder moved or replaced meanwhile changes nothing.
    COzError ExtractFilesFromArchive(int archiveFd, const std::string& shownArchive, int folderFd);
    // An archive made for one file: extracts only the entry named `name` (a plain name) from
    // the archive open at `archiveFd` (`shownArchive` names it in errors) into the open folder
    // `folderFd`. Every other entry is refused (counted in the one log line). An error when the
    // archive cannot be read or holds no whole entry of that name.
    COzError ExtractFileFromArchive(int archiveFd, const std::string& shownArchive, int folderFd,
                                    const std::string& name);

private:
    // Every entry, or with `only` the one entry of that plain name (see the two callers).
    COzError extract(int archiveFd, const std::string& shownArchive, int folderFd, const std::string* only);

    std::string folder_;
    int format_;
    int level_ = 5;
    bool multiThreading_ = false;
    bool compressSharedFiles_ = false;
    bool ready_ = false;
};

// UTF-8 <-> wide text of the failure map (bytes that are not UTF-8 pass one by one).
std::wstring toWideText(const std::string& text);
std::string fromWideText(const std::wstring& text);

// Whether an archive entry's or peer's name is a plain relative path: not empty, not
// absolute, no NUL, no empty, "." or ".." component between '/' or '\\' separators.
bool isPlainRelativePath(const std::string& name);
