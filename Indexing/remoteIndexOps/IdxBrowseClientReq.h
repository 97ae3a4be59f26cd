// The per-call values of one browse: what a caller changes in the initialised request for this
// call only (a page of a listing, a folder, the queries of a find).
#pragma once

#include "xml/databrowse.h"

#include <cstdint>
#include <string>
#include <vector>

class IdxBrowseClientReq {
public:
    IdxBrowseClientReq() = default;

    std::string path;                                  // empty: the request's paths stay
    uint32_t pagingValue = 0;                          // field 1 of the paging of type-0 queries
    std::vector<databrowse::Query> queries;            // empty: the request's queries stay, without criteria
    std::vector<databrowse::ExtentRange> extentRanges; // version 2: the path's details
    std::string extentText;
};
