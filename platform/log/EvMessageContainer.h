// An event message as the library hands it on: an id of the product's message catalogue and
// its arguments. The platform's event channel turns it into text (EvEvent::evPrintf).
#pragma once

#include <string>
#include <utility>
#include <vector>

// Arguments of an event message, each with its type (11 is text).
class ArgumentInfo {
public:
    static constexpr int kText = 11;

    void AddArgument(const char* text, int type) { items_.emplace_back(type, text ? text : ""); }
    ArgumentInfo& operator<<(const char* text) {
        AddArgument(text, kText);
        return *this;
    }
    void Clear() { items_.clear(); }
    const std::vector<std::pair<int, std::string>>& items() const { return items_; }

private:
    std::vector<std::pair<int, std::string>> items_;
};

class EvMessageContainer {
public:
    EvMessageContainer() = default;
    ~EvMessageContainer() = default;

    // Sets the id; with `clear`, the earlier arguments go first.
    void SetMessageID(int id, bool clear) {
        if (clear) arguments_.Clear();
        id_ = static_cast<unsigned int>(id);
    }
    unsigned int GetMessageID() const { return id_; }
    ArgumentInfo* GetArguments() { return &arguments_; }
    const ArgumentInfo* GetArguments() const { return &arguments_; }

    EvMessageContainer& operator<<(const char* text) {
        arguments_ << text;
        return *this;
    }

private:
    unsigned int id_ = 0;
    ArgumentInfo arguments_;
};
