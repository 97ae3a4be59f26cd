// The scratch folder of one file look-up beside the caller's input or output file: what the
// media server is sent (a link to the input, or a copy where links are refused) and what it
// answers lie there under the look-up's private names, so the caller's own files never change
// name and a death leaves nothing but this folder. Its name is a scratch name of this process
// (PrivateNames.h) under a fixed leaf of the caller's folder, so the next look-up in that folder
// removes every one a look-up that died there left (sweepDead).
#pragma once

#include <string>

class LookupScratch {
public:
    // Removes the scratch folders of look-ups in `folder` whose process has ended; the count.
    static int sweepDead(const std::string& folder);

    // Makes a new scratch folder in `folder`; ok() tells whether it was made (errno kept).
    explicit LookupScratch(const std::string& folder);
    // Removes the folder and what it holds.
    ~LookupScratch();
    LookupScratch(const LookupScratch&) = delete;
    LookupScratch& operator=(const LookupScratch&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // Puts the file at `source` into the folder as `name` without copying it where the system
    // allows a link, else as a copy of its bytes: 0, or an errno (ENOENT: no such file).
    int place(const std::string& source, const std::string& name, bool& copied);

private:
    std::string path_;
};
