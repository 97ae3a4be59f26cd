/*
 * Keeps raised events and alerts in memory for the whole process, with one mutex over both lists
 * and the accept flag. Events are logged and then stored; alerts are stored only while they are
 * accepted, and are not logged. Readers get copies, which they can go through while other threads
 * add more.
 */
#include "log/EvRecorder.h"

#include "log/EvCatalog.h"
#include "log/RyLogBackend.h"

namespace evrec {

Recorder& Recorder::instance() {
    // Never destroyed: events may still be raised while the process winds down.
    static Recorder* recorder = new Recorder;
    return *recorder;
}

namespace {
const char* severityName(Severity severity) {
    switch (severity) {
    case Severity::Minor: return "MINOR EVENT: ";
    case Severity::Major: return "MAJOR EVENT: ";
    case Severity::Critical: return "CRITICAL EVENT: ";
    }
    return "EVENT: ";
}
} // namespace

void Recorder::add(const Event& event) {
    std::string text = severityName(event.severity) +
                       rylog::formatCatalogText(static_cast<uint32_t>(event.id), event.arguments);
    // Done before the lock is taken, so slow log output does not hold up other users of the
    // record. writeText does not compare levels, so a program level of 0 does not suppress this
    // line.
    rylog::writeText(*rylog::defaultProgram(), 1, event.jobId, "EvEvent", text.c_str());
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
    // A result of 0 can also be the real value of a type-10 argument.
    return argument.first == 10 && argument.second.size() == 8 ? rylog::littleEndianNumber(argument.second) : 0;
}

} // namespace evrec
