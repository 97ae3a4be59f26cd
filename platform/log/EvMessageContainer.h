// An event message as the library hands it on: an id of the product's message catalogue and
// its arguments. The platform's event channel turns it into text (EvEvent::evPrintf).
#pragma once

#include <cstdint>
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

// Four values that the platform keeps with an event message (all 0 when cleared).
struct EvMessageEntities {
    uint32_t values[4] = {0, 0, 0, 0};
};

class EvMessageContainer {
public:
    EvMessageContainer() { Clear(); }
    ~EvMessageContainer() = default;

    // Empties the arguments and sets the id, the second value and the entities to 0.
    void Clear() {
        arguments_.Clear();
        id_ = 0;
        second_ = 0;
        entities_ = EvMessageEntities();
    }
    // Sets the id; with `clear`, the earlier arguments go first.
    void SetMessageID(int id, bool clear) {
        if (clear) arguments_.Clear();
        id_ = id;
    }
    int GetMessageID() const { return id_; }
    ArgumentInfo* GetArguments() { return &arguments_; }
    const ArgumentInfo* GetArguments() const { return &arguments_; }

    EvMessageContainer& operator<<(const char* text) {
        arguments_ << text;
        return *this;
    }

private:
    int id_ = 0;
    int second_ = 0;
    EvMessageEntities entities_;
    ArgumentInfo arguments_;
};
