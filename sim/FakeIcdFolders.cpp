/*
 * Answers folder listings from a nested map that addFile() and addImage() fill. answer() runs as
 * the FakeMountd's handler for one request tag, looks at the mode first and then lets the two ids
 * in the request choose the level to list. Mode and result value hold for later requests until
 * they are set again. All of it is guarded by one mutex, so the model may grow while sessions run.
 */
#include "sim/FakeIcdFolders.h"

#include "xml/Common.h"
#include "xml/Indexing.h"

namespace sim {

FakeIcdFolders::FakeIcdFolders(FakeMountd& mountd) : mountd_(mountd) {
    mountd.onRequest(Indexing::IcdFolderContentReq::Tag, [this](const KZMessageBase& request) { return answer(request); });
}

FakeIcdFolders::~FakeIcdFolders() { mountd_.server().stop(); }

void FakeIcdFolders::addFile(unsigned long appId, unsigned long timeStamp, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Missing levels are made on the way. A name added twice is listed twice.
    model_[appId][timeStamp].push_back(name);
}

void FakeIcdFolders::addImage(unsigned long appId, unsigned long timeStamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bare lookup does the work: operator[] makes an image without files, which then shows up
    // in its application's list. An image already there keeps its files.
    model_[appId][timeStamp];
}

void FakeIcdFolders::setResultValue(long long value) {
    std::lock_guard<std::mutex> lock(mutex_);
    resultValue_ = value;
}

void FakeIcdFolders::setMode(Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
}

std::unique_ptr<KZMessageBase> FakeIcdFolders::answer(const KZMessageBase& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null reply makes the FakeMountd send nothing, yet it still counts the request.
    if (mode_ == Mode::Silent) return nullptr;
    if (mode_ == Mode::OtherClass) return std::make_unique<Common::Ack>();
    auto reply = std::make_unique<Indexing::IcdFolderContentResp>();
    reply->setint64(2, resultValue_);
    if (mode_ == Mode::NoList) return reply;
    std::vector<Indexing::IcdFileFolderItem>* items = reply->getlist<Indexing::IcdFileFolderItem>(1);
    auto entry = [&](const std::string& name, long long number) {
        Indexing::IcdFileFolderItem item;
        item.setstring(1, name);
        item.setint64(2, number);
        items->push_back(item);
    };
    const unsigned long appId = static_cast<unsigned long>(request.getint64(2));
    const unsigned long timeStamp = static_cast<unsigned long>(request.getint64(7));
    // Application id 0 wins even when a time stamp is given. With application 7 holding image 100
    // with files a and b, ids (0, 0) list "7", (7, 0) list "100", and (7, 100) list a and b, each
    // with number 0.
    if (appId == 0) {
        for (const auto& app : model_) entry(std::to_string(app.first), static_cast<long long>(app.first));
    } else if (timeStamp == 0) {
        // An unknown id gives an empty list, not an error. find() is used because operator[] would
        // add the id to the model just by asking for it.
        auto app = model_.find(appId);
        if (app != model_.end())
            for (const auto& image : app->second) entry(std::to_string(image.first), static_cast<long long>(image.first));
    } else {
        auto app = model_.find(appId);
        if (app != model_.end()) {
            auto image = app->second.find(timeStamp);
            if (image != app->second.end())
                for (const std::string& name : image->second) entry(name, 0);
        }
    }
    return reply;
}

} // namespace sim
