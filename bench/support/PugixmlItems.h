// The alternative the browse benchmarks measure against: a plain pugixml parse of one browse
// response text (parsed in place from a copy), reading the path of every item in its result list.
#pragma once

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstddef>
#include <string>

namespace idxbench {

// Adds the response's items to `items`; false when the text does not parse.
inline bool parseItemPaths(const std::string& text, size_t& items) {
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) return false;
    for (pugi::xml_node field : doc.child("msg").children()) {
        if (field.attribute("n").as_int() != 9) continue;
        for (pugi::xml_node list : field.children()) {
            if (list.attribute("n").as_int() != 6) continue;
            for (pugi::xml_node item : list.children()) {
                for (pugi::xml_node f : item.children())
                    if (f.attribute("n").as_int() == 13) benchmark::DoNotOptimize(f.text().get());
                ++items;
            }
        }
    }
    return true;
}

} // namespace idxbench
