// The central server's stored procedures as a test or the demo scripts them: each request
// class tag gets a reply message (or a failing result, or a raw output text), and every
// request that ran is kept, parsed, for the test to read. The handlers are registered with the
// platform's stored-procedure runner for the object's life.
#pragma once

#include "xml/KZMessageBase.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sim {

class StoredProcedures {
public:
    StoredProcedures() = default;
    ~StoredProcedures();
    StoredProcedures(const StoredProcedures&) = delete;
    StoredProcedures& operator=(const StoredProcedures&) = delete;

    // Every later request of `requestTag` gets the reply's XML text and result 0.
    void answer(uint32_t requestTag, const KZMessageBase& reply);
    // Every later request of `requestTag` gets `output` as it stands and `result`.
    void answerRaw(uint32_t requestTag, int result, const std::string& output);

    // The requests of a tag that ran, in order (a text that did not parse is kept as an
    // empty message).
    std::vector<KZMessageBase> requests(uint32_t requestTag) const;
    size_t count(uint32_t requestTag) const { return requests(requestTag).size(); }

private:
    struct Answer {
        int result = 0;
        std::string output;
    };
    void install(uint32_t requestTag, Answer answer);

    mutable std::mutex mutex_;
    std::map<uint32_t, Answer> answers_;
    std::map<uint32_t, std::vector<KZMessageBase>> requests_;
    std::set<uint32_t> registered_;
};

} // namespace sim
