// Stands in for the product's indexing library that the job-results task loads: answers
// StoreResultCentralCleanup per client as the test set it (0 when not set).
#include <map>
#include <mutex>
#include <string>

namespace {
std::mutex mutex;
std::map<std::string, int> answers;
std::map<std::string, int> calls;
} // namespace

extern "C" int StoreResultCentralCleanup(const char* client) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string name = client ? client : "";
    ++calls[name];
    auto it = answers.find(name);
    return it == answers.end() ? 0 : it->second;
}

extern "C" void SetStoreResultAnswer(const char* client, int value) {
    std::lock_guard<std::mutex> lock(mutex);
    answers[client] = value;
}

extern "C" int StoreResultCalls(const char* client) {
    std::lock_guard<std::mutex> lock(mutex);
    return calls[client];
}
