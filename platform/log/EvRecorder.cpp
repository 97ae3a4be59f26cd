#include "log/EvRecorder.h"

namespace evrec {

Recorder& Recorder::instance() {
    static Recorder recorder;
    return recorder;
}

void Recorder::add(const Event& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
}

bool Recorder::add(const Alert& alert) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accept_) return false;
    alerts_.push_back(alert);
    return true;
}

std::vector<Event> Recorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<Alert> Recorder::alerts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return alerts_;
}

void Recorder::acceptAlerts(bool accept) {
    std::lock_guard<std::mutex> lock(mutex_);
    accept_ = accept;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    alerts_.clear();
    accept_ = true;
}

uint64_t numberOf(const std::pair<int, std::string>& argument) {
    if (argument.first != 10 || argument.second.size() != 8) return 0;
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(argument.second[i]);
    return value;
}

} // namespace evrec
