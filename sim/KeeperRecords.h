// How what the update-index roads send becomes what the index keeper keeps: a record's
// metadata values packed as one metadata buffer (the form a browse rebuilds them from), a
// version-1 record as a kept entry, and the lines of incremental directory changes as folder
// listings.
//
// Directory-change lines ("path\n", or "\tpath\n" for a child entry): a line without the TAB
// names a folder; the child lines after it, up to the next folder line or the end of the
// bracket, are that folder's complete child list as of the job (a child line gives a path or
// a bare name; its last name counts). A folder line with no child lines says the folder is
// empty. A folder named twice in one job keeps the list of its later bracket.
#pragma once

#include "net/records/UpdateIndexRecords.h"
#include "sim/KeeperTables.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The values of one entry as one packed metadata buffer ("" without values); throws
// ScriptError when the codec refuses one (`path` names the entry in the message).
std::string packMetadata(const std::vector<uint64_t>& types, const std::vector<std::string>& values,
                         const std::string& path);
// The same for `count` types and values where they lie (a batch's lists): no copy of a value
// before it is packed.
std::string packMetadata(const int64_t* types, const std::string* values, size_t count, const std::string& path);

// A version-1 record with its metadata entries.
KeptEntry entryOfRecord(const FSIUpdateIndexItem10& record);

// The folder listings of one bracket of directory-change lines, fed as its messages come.
class DirChangeLines {
public:
    using Listing = std::pair<std::string, std::vector<std::string>>;
    // Takes the text of one message; the lines never span two messages.
    void feed(const char* text, size_t length);
    // The folders whose lists are complete so far (taken out); `bracketEnded` completes the last.
    std::vector<Listing> take(bool bracketEnded);

private:
    std::vector<Listing> done_;
    bool open_ = false;
    Listing current_;
};

} // namespace sim
