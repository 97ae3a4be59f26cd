// One node of a job's metadata tree: its name (one path component), its key/value bag, its
// recorded files (name -> local path) and its children (name -> container), both maps in
// byte order. A parent owns its children; a child has no link to its parent.
#pragma once

#include "base/CBag.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

class JobInfoMetadataContainer;
typedef boost::shared_ptr<JobInfoMetadataContainer> JobInfoMetadataContainerPtr;

class JobInfoMetadataContainer {
public:
    JobInfoMetadataContainer() : bag(boost::make_shared<CBag>()) {}
    virtual ~JobInfoMetadataContainer() = default;

    bool loaded = false; // set by readers once the content was loaded
    std::string name;
    CBagPtr bag;
    std::map<std::string, std::string> files;
    std::map<std::string, JobInfoMetadataContainerPtr> children;
};
