// The index cache folder of the simulated "RyMountdServer": answers Indexing::IcdFolderContentReq
// from a scripted model (applications, their image time stamps, each image's files), one level
// per request: application id 0 lists the applications, time stamp 0 an application's images,
// otherwise the image's files. Each entry is an Indexing::IcdFileFolderItem with field 1 its
// name and field 2 its number. Replies carry the set result value in field 2. On cue the peer
// stays silent, answers with another class, or answers without a list.
#pragma once

#include "sim/FakeMountd.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {

class FakeIcdFolders {
public:
    enum class Mode { Answer, Silent, OtherClass, NoList };

    explicit FakeIcdFolders(FakeMountd& mountd);
    // Ends the sessions that run its scripts before its members go (see PeerServer::stop).
    ~FakeIcdFolders();

    void addFile(unsigned long appId, unsigned long timeStamp, const std::string& name);
    void addImage(unsigned long appId, unsigned long timeStamp);
    void setResultValue(long long value);
    void setMode(Mode mode);

private:
    std::unique_ptr<KZMessageBase> answer(const KZMessageBase& request);

    FakeMountd& mountd_;
    std::mutex mutex_;
    std::map<unsigned long, std::map<unsigned long, std::vector<std::string>>> model_;
    long long resultValue_ = 0;
    Mode mode_ = Mode::Answer;
};

} // namespace sim
