// One node of a job's metadata tree: its name (one path component), its key/value bag, its
// recorded files (name -> local path) and its children (name -> container), both maps in
// byte order. A parent owns its children; a child has no link to its parent.
#pragma once

#include "base/CBag.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

class JobInfoMetadataContainer;
typedef boost::shared_ptr<JobInfoMetadataContainer> JobInfoMetadataContainerPtr;

class JobInfoMetadataContainer {
public:
    JobInfoMetadataContainer() : bag(boost::make_shared<CBag>()) {}
    // Takes the subtree apart level by level: a path of many thousand components would
    // otherwise be released by one nested destructor call per level, past the stack.
    virtual ~JobInfoMetadataContainer() {
        std::vector<JobInfoMetadataContainerPtr> pending;
        for (auto& child : children) pending.push_back(std::move(child.second));
        children.clear();
        while (!pending.empty()) {
            JobInfoMetadataContainerPtr node = std::move(pending.back());
            pending.pop_back();
            // A node someone else still holds keeps its children.
            if (node.use_count() != 1) continue;
            for (auto& child : node->children) pending.push_back(std::move(child.second));
            node->children.clear();
        }
    }

    bool loaded = false; // set by readers once the content was loaded
    // Its files were listed for some names only (a request for one file): `files` may lack others
    // the medium holds until a request for them, or for all, lists it again.
    bool filesNarrowed = false;
    std::string name;
    CBagPtr bag;
    std::map<std::string, std::string> files;
    std::map<std::string, JobInfoMetadataContainerPtr> children;
};
