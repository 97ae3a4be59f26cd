/*
 * Holds one scripted answer for each request tag and one handler registered with the runner. The
 * handler looks its answer up when it runs, so answering a tag again changes later replies without
 * a second registration. One mutex guards the answers and the recorded requests.
 */
#include "sim/StoredProcedures.h"

#include "site/App_ExecuteSP.h"

#include <memory>

namespace sim {

// The handlers capture this object, so they are removed before its members go.
StoredProcedures::~StoredProcedures() {
    for (uint32_t tag : registered_) App_ExecuteSP::removeHandler(tag);
}

void StoredProcedures::answer(uint32_t requestTag, const KZMessageBase& reply) {
    Answer a;
    reply.serialize(a.output);
    install(requestTag, a);
}

void StoredProcedures::answerRaw(uint32_t requestTag, int result, const std::string& output) {
    install(requestTag, Answer{result, output});
}

void StoredProcedures::install(uint32_t requestTag, Answer answer) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_[requestTag] = std::move(answer);
        // insert reports false for a tag seen before: its handler already stands and will find the
        // new answer.
        if (!registered_.insert(requestTag).second) return;
    }
    App_ExecuteSP::registerHandler(requestTag, [this, requestTag](const std::string& in, std::string& out) {
        std::unique_ptr<KZMessageBase> parsed(KZMessageBase::createFromXml(in));
        std::lock_guard<std::mutex> lock(mutex_);
        requests_[requestTag].push_back(parsed ? *parsed : KZMessageBase());
        const Answer& a = answers_[requestTag];
        out = a.output;
        return a.result;
    });
}

std::vector<KZMessageBase> StoredProcedures::requests(uint32_t requestTag) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = requests_.find(requestTag);
    return it == requests_.end() ? std::vector<KZMessageBase>() : it->second;
}

} // namespace sim
