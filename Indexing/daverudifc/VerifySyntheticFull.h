// Synthetic-full verification for the product's other programs: the media server's indexing
// side streams the paths a synthetic full holds into a local text file (the collect file), and
// every path the caller lists as failed is taken out of it.
//
// Files: the collect file, one path per line in arrival order (only its LF ends a line: a CR is
// a byte of the path); when a failed-files list is applied it is rewritten sorted in descending
// byte order, without the failed paths and without empty lines. The failed-files list drops a
// CR right before a line's LF, and is never changed. Temporaries "<name>.vsynth_tmp" next to
// the two files are removed before the call returns.
#pragma once

#include <cstdint>
#include <string>

// 0 or -1 (logged with the prefix "VSYNTHFULL"). `spoolNodeName` is the media server's mangled
// name; `failedFiles` and `clientName` may be null (no list; no interface override);
// `backupType` is only logged. On index version 2 the collect file is left empty and the
// result is 0.
int verifySyntheticFull(unsigned int orbGridId, unsigned int appId, int backupType, const char* jobToken,
                        const char* spoolNodeName, const char* failedFiles, const char* collectName, char delimiter,
                        const char* clientName);

// The normal form of a path for `delimiter`: empty for an empty input; otherwise the delimiter,
// then the input with every run of delimiters made one and its leading ones dropped, without a
// trailing delimiter unless that is all there is ("a//b/" -> "/a/b", "//x" -> "/x", "/" -> "/").
void fixPath(const char* in, std::string& out, char delimiter);

// Sets `size` to the line buffer's 65,536 bytes and returns a new buffer of that size (the
// caller frees it with delete[]), or null when none can be had.
char* allocPathBuffer(uint32_t& size);

// The file steps once the collect file is whole: the failed-files list (which must exist) read
// by its line rule, normalised and sorted into "<failedFiles>.vsynth_tmp", the collect file
// sorted, and the collect file rewritten without the failed paths. 0 / -1; the temporaries are
// gone either way.
int vsynthApplyFailedList(const char* failedFiles, const char* collectName, char delimiter);

// Writes into `outFile` the lines of `sortedCollect` that are not in `sortedFailed` (both in
// descending byte order); repeated and empty lines of the collect file go too. 0 / -1.
int vsynthRemoveFailedFiles(const char* sortedCollect, const char* sortedFailed, const char* outFile);
