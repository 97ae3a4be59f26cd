// A named entity of the management-database views.
#pragma once

#include <string>
#include <utility>

// A named entity of the view; getName returns 0 on success.
class RYNamedEntity {
public:
    explicit RYNamedEntity(std::string name) : name_(std::move(name)) {}
    virtual ~RYNamedEntity() = default;
    int getName(std::string& name) const {
        if (name_.empty()) return 1;
        name = name_;
        return 0;
    }

private:
    std::string name_;
};
